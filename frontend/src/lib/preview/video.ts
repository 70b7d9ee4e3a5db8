// The video comparison player's rules, kept pure so they can be checked without media elements:
// keeping the original in step with the main video, the time texts, the speed steps and the
// texts the player shows.

export const PLAYBACK_RATES = [0.5, 1, 1.5, 2] as const;

/** Drift beyond which the original is re-seeked rather than nudged, in seconds. */
export const SEEK_DRIFT = 0.09;
/** Drift below which the original simply runs at the chosen rate. */
export const DEAD_BAND = 0.025;
/** How much faster or slower the original runs to catch up. */
export const RATE_NUDGE = 0.03;
/** Pressing play this close to the end starts over. */
export const END_SLACK = 0.02;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
const knownDuration = (value: number) => Number.isFinite(value) && value > 0;

/** The speed after `rate`: 0.5, 1, 1.5, 2 and round again; an unknown rate goes back to 1. */
export function nextPlaybackRate(rate: number): number {
  const index = PLAYBACK_RATES.indexOf(rate as (typeof PLAYBACK_RATES)[number]);
  if (index < 0) return 1;
  return PLAYBACK_RATES[(index + 1) % PLAYBACK_RATES.length];
}

/** What the original element is told after a time update of the main element. */
export type DriftAction = { kind: "seek"; time: number; rate: number } | { kind: "rate"; rate: number };

/**
 * Keeps the original in step with the main video: a large drift is re-seeked, a small one is
 * closed by running the original slightly faster or slower, and inside the dead band (or while
 * paused) the original just runs at the chosen rate.
 */
export function driftCorrection(
  main: number,
  original: number,
  rate: number,
  paused: boolean,
  originalDuration = Number.POSITIVE_INFINITY,
): DriftAction {
  const chosen = clamp(Number.isFinite(rate) ? rate : 1, 0.25, 4);
  const drift = main - original;
  if (!Number.isFinite(drift) || Math.abs(drift) > SEEK_DRIFT) {
    const end = knownDuration(originalDuration) ? originalDuration : Number.POSITIVE_INFINITY;
    return { kind: "seek", time: clamp(Number.isFinite(main) ? main : 0, 0, end), rate: chosen };
  }
  if (paused || Math.abs(drift) < DEAD_BAND) return { kind: "rate", rate: chosen };
  return { kind: "rate", rate: clamp(drift > 0 ? chosen + RATE_NUDGE : chosen - RATE_NUDGE, 0.25, 4) };
}

/** A time as the transport shows it: "1:05", or "0.53 s" for clips shorter than a second. */
export function formatPlaybackTime(seconds: number, duration: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  if (duration > 0 && duration < 1) return `${seconds.toFixed(2)} s`;
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** The shorter of the two durations that are known; 0 when neither is. */
export function playbackDuration(...durations: number[]): number {
  const known = durations.filter(knownDuration);
  return known.length ? Math.min(...known) : 0;
}

/** The played part of the track in percent. */
export function playedShare(time: number, duration: number): number {
  if (!(duration > 0)) return 0;
  return clamp((time / duration) * 100, 0, 100);
}

/** Where one element goes when the position slider asks for `time`. */
export function seekTime(time: number, duration: number, elementDuration: number): number {
  if (!knownDuration(elementDuration)) return 0;
  const wanted = clamp(Number.isFinite(time) ? time : 0, 0, Math.max(0, duration));
  return Math.min(wanted, elementDuration);
}

/** Whether play should start over from 0. */
export function restartsAtEnd(time: number, duration: number): boolean {
  return duration > 0 && Math.abs(duration - time) <= END_SLACK;
}

export type VideoSide = "original" | "enhanced";

/** What the player offers the stage. */
export interface PlayerControl {
  setZoom(zoom: number, x?: number, y?: number): void;
  fitView(): void;
  actualSize(): void;
}

/** The player's text for an element that failed to load. */
export function loadErrorText(comparison: boolean, side: VideoSide, code: number): string {
  const subject = !comparison ? "The" : side === "original" ? "Original" : "Enhanced";
  return `${subject} video could not be loaded in this player (media error ${code}). Retry the comparison or open the saved file.`;
}

export function startErrorText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return `Playback could not start. Retry the comparison or open the saved file: ${text}`;
}

/** Media errors after which a compatible playback copy may help: decoding and unsupported source. */
export function needsCompatibleCopy(code: number): boolean {
  return code === 3 || code === 4;
}

/**
 * Whether a key press toggles playback: a plain space, with the page body or something inside
 * the player focused, but never a control or editable text.
 */
export function spaceTogglesPlayback(
  event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey">,
  focused: Element | null,
  player: Element | null,
): boolean {
  if (event.key !== " " || event.metaKey || event.ctrlKey || event.altKey) return false;
  if (!focused || focused === document.body) return true;
  if (!player || !player.contains(focused)) return false;
  if (focused.closest("button, input, textarea, select, [contenteditable]:not([contenteditable='false'])")) {
    return false;
  }
  return !(focused instanceof HTMLElement && focused.isContentEditable);
}
