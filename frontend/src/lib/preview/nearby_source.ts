// Gives a list's picture its address only while it is in or near the part of the list that shows,
// and takes the address away once the picture is far out of it. Every picture that has an
// address stays loaded in the page, and a data address loads even when its image is marked lazy:
// with thousands of items, that would keep every preview's bytes and many decoded pictures in
// memory for rows nobody looks at.
//
// The list marks its scrolling element with `data-scroll-root`; the pictures below it share one
// observer, which loads a screenful ahead in both directions.
const ahead = "100% 0px";

interface Root {
  observer: IntersectionObserver;
  // Each picture's address, shown or not.
  watched: Map<Element, string>;
}

const roots = new WeakMap<Element | Document, Root>();

function show(image: HTMLImageElement, url: string, near: boolean) {
  if (near && url) {
    if (image.getAttribute("src") !== url) image.setAttribute("src", url);
  } else if (image.hasAttribute("src")) {
    image.removeAttribute("src");
  }
}

function rootFor(element: Element | Document): Root {
  let root = roots.get(element);
  if (!root) {
    const watched = new Map<Element, string>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          const url = watched.get(entry.target);
          if (url !== undefined) show(entry.target as HTMLImageElement, url, entry.isIntersecting);
        }
      },
      { root: element, rootMargin: ahead },
    );
    root = { observer, watched };
    roots.set(element, root);
  }
  return root;
}

export function nearbySource(image: HTMLImageElement, url: string) {
  const root = rootFor(image.closest("[data-scroll-root]") ?? document);
  root.watched.set(image, url);
  root.observer.observe(image);
  return {
    update(next: string) {
      if (next === root.watched.get(image)) return;
      root.watched.set(image, next);
      // Shown now: the new picture replaces the old at once. Not shown: it loads when it comes near.
      if (image.hasAttribute("src")) show(image, next, true);
    },
    destroy() {
      root.observer.unobserve(image);
      root.watched.delete(image);
    },
  };
}
