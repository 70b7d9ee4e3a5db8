// Injected before the page script: plays the desktop window's side of the web channel. The
// object "bridge" answers commands from window.__fakeAnswers (name → value, or {refuse: text}),
// records every call in window.__calls, and window.__emit(name, payload) sends an event. An
// answer {each: [first, second, …]} answers the calls in turn, the last one repeating. An
// answer {hold: true} keeps the reply back until window.__release(name, value) or
// window.__release(name, {refuse: text}) sends it, oldest call first.
(() => {
  const config = window.__fakeConfig ?? {};
  const answers = (window.__fakeAnswers = config.answers ?? {});
  const calls = (window.__calls = []);
  const held = {};
  const methods = ["invoke", "dialog", "join_path", "start_dragging", "toggle_maximize"];
  const transport = {
    onmessage: null,
    send(text) {
      const message = JSON.parse(text);
      if (message.type === 3) {
        const info = {
          methods: methods.map((name, i) => [name, 10 + i]),
          signals: [["reply", 5], ["event", 6]],
          properties: [],
          enums: {},
        };
        deliver({ type: 10, id: message.id, data: { bridge: info } });
      } else if (message.type === 6) {
        const method = methods[message.method - 10];
        deliver({ type: 10, id: message.id, data: null });
        handle(method, message.args);
      }
    },
  };
  function deliver(message) {
    setTimeout(() => transport.onmessage?.({ data: JSON.stringify(message) }), 0);
  }
  function reply(id, ok, value) {
    deliver({ type: 1, object: "bridge", signal: 5, args: [id, ok, JSON.stringify(value)] });
  }
  function handle(method, args) {
    if (method === "invoke") {
      const [id, name, json] = args;
      calls.push({ name, args: JSON.parse(json) });
      let answer = answers[name];
      if (answer && typeof answer === "object" && Array.isArray(answer.each)) {
        answer = answer.each.length > 1 ? answer.each.shift() : answer.each[0];
      }
      if (answer && typeof answer === "object" && answer.hold) (held[name] ??= []).push(id);
      else if (answer && typeof answer === "object" && "refuse" in answer) reply(id, false, answer.refuse);
      else if (answer === undefined) reply(id, false, `Command ${name} not found`);
      else reply(id, true, answer);
    } else if (method === "dialog") {
      const [id, json] = args;
      calls.push({ name: "dialog", args: JSON.parse(json) });
      reply(id, true, (window.__dialogAnswers ?? []).shift() ?? null);
    } else if (method === "join_path") {
      const [id, json] = args;
      reply(id, true, JSON.parse(json).join("/"));
    } else {
      calls.push({ name: method, args: [] });
    }
  }
  window.__release = (name, outcome = null) => {
    const id = held[name]?.shift();
    if (id === undefined) throw new Error(`no held call of ${name}`);
    if (outcome && typeof outcome === "object" && "refuse" in outcome) reply(id, false, outcome.refuse);
    else reply(id, true, outcome);
  };
  window.__held = (name) => held[name]?.length ?? 0;
  window.__emit = (name, payload) =>
    deliver({ type: 1, object: "bridge", signal: 6, args: [name, JSON.stringify(payload ?? null)] });
  if (!config.preview) window.qt = { webChannelTransport: transport };
})();
