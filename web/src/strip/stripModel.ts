import { meetingTitle, recordingElapsedMs, startLabel } from "../lib/naming";
import type { RuntimeStatus, UpdateStatus } from "../lib/status";
import { isMac } from "../lib/keys";

export const STRIP_WINDOW = { width: 660, height: 200 } as const;
export const CAPSULE = { x: 316, y: 86, size: 28 } as const;
export const MAX_EXTENSION = 300;
export const NOTICE_GAP = 6;
export const ICON_SIZE = 15;
export const ICON_STROKE = 1.75;
export const EDIT_STEP = 28;
export const MAX_BUTTONS = 7;

export type Side = "right" | "left";
export interface StripLayout {
  side: Side;
  vside: "up" | "down";
}
export const INITIAL_LAYOUT: StripLayout = { side: "right", vside: "up" };

// The layout after a `strip:layout` event: the keys it carries over the old ones, when it names a side.
export function stripLayoutFrom(old: StripLayout, payload: unknown): StripLayout {
  const l = payload && typeof payload === "object" ? (payload as Partial<StripLayout>) : null;
  return l?.side ? { ...old, ...l } : old;
}

export type StripButtonId = "note" | "calendar" | "capture" | "tasks" | "mail" | "search" | "ask";
export interface StripButton {
  id: StripButtonId;
  label: string;
}

export const STRIP_BUTTONS: readonly StripButton[] = [
  { id: "note", label: "New note" },
  { id: "calendar", label: "Calendar" },
  { id: "capture", label: "Capture" },
  { id: "tasks", label: "Tasks" },
  { id: "mail", label: "Mail" },
  { id: "search", label: "Search" },
  { id: "ask", label: "Ask Vory" },
];

export const DEFAULT_BUTTONS: readonly StripButtonId[] = ["ask", "note", "calendar", "mail", "tasks", "search", "capture"];

const CATALOGUE = new Set<string>(STRIP_BUTTONS.map((b) => b.id));

export function isScreenPermissionMessage(text: string | null | undefined): boolean {
  return typeof text === "string" && text.startsWith("Vory needs Screen Recording permission");
}

export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

// The clock of a recording, and of a screen recording started at `startedMs`, at `now`.
export function recordingClock(rec: Parameters<typeof recordingElapsedMs>[0], now: number): string {
  return formatClock(recordingElapsedMs(rec, now) / 1000);
}

export function screenClock(startedMs: number, now: number): string {
  return formatClock((now - startedMs) / 1000);
}

// Buttons

export function resolveStripButtons(list: unknown, excluded: readonly string[] = []): StripButtonId[] {
  const source: unknown[] = Array.isArray(list) ? list : [...DEFAULT_BUTTONS];
  const out: StripButtonId[] = [];
  for (const id of source) {
    if (out.length >= MAX_BUTTONS) break;
    if (typeof id !== "string" || !CATALOGUE.has(id) || out.includes(id as StripButtonId) || excluded.includes(id)) continue;
    out.push(id as StripButtonId);
  }
  return out;
}

// The capture button arrived after users had saved their own rows; it is offered once to a row with room.
export function withCaptureAdded(stored: unknown, captureAdded: unknown): { list: unknown; changed: boolean } {
  if (captureAdded === true) return { list: stored, changed: false };
  if (Array.isArray(stored) && !stored.includes("capture") && stored.length < MAX_BUTTONS) {
    return { list: [...stored, "capture"], changed: true };
  }
  return { list: stored, changed: false };
}

export function toggleStripButton(list: unknown, id: string): StripButtonId[] {
  const ids = resolveStripButtons(list);
  if (ids.includes(id as StripButtonId)) return ids.filter((x) => x !== id);
  if (CATALOGUE.has(id) && ids.length < MAX_BUTTONS) return [...ids, id as StripButtonId];
  return ids;
}

export function moveStripButton(list: unknown, from: number, to: number): StripButtonId[] {
  const ids = resolveStripButtons(list);
  if (!Number.isInteger(from) || from < 0 || from >= ids.length) return ids;
  const target = Math.min(Math.max(0, Math.round(to)), ids.length - 1);
  const [moved] = ids.splice(from, 1);
  ids.splice(target, 0, moved);
  return ids;
}

export function editDragSteps(dx: number, step: number, side: Side): number {
  return Math.round((side === "left" ? -dx : dx) / step) || 0;
}

// Versions

function versionParts(v: string): number[] {
  const parts = v
    .split(/[.-]/)
    .slice(0, 3)
    .map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  while (parts.length < 3) parts.push(0);
  return parts;
}

export function newerVersion(old: unknown, next: string): string | null {
  if (typeof old !== "string" || old === "" || old === next) return null;
  const a = versionParts(old);
  const b = versionParts(next);
  for (let i = 0; i < 3; i++) {
    if (a[i] !== b[i]) return b[i] > a[i] ? next : null;
  }
  return null;
}

// Geometry reported to the native side, in its field names: left, top, width, height.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function stripExtension(statusWidth: number, rowWidth: number): number {
  const total = statusWidth + rowWidth;
  return total === 0 ? 0 : Math.min(MAX_EXTENSION, total + 3);
}

export function capsuleRegion(side: Side, ext: number): Rect {
  return { x: side === "left" ? CAPSULE.x - ext : CAPSULE.x, y: CAPSULE.y, w: CAPSULE.size + ext, h: CAPSULE.size };
}

// The state model

export type StripMode = "signed_out" | "validating" | "recording" | "paused" | "busy" | "dictation" | "screen" | "resting";
export type Tone = "muted" | "ok" | "bad";

export interface NoticeAction {
  label: string;
  cmd: string;
  args?: Record<string, unknown>;
}

export interface Notice {
  text: string;
  action?: NoticeAction;
  local: boolean;
  dismiss?: string;
}

export interface StripModel {
  mode: StripMode;
  square: "brand" | "ask";
  offline: boolean;
  notice: Notice | null;
  tail: { text: string; tone: Tone } | null;
  rec: { sessionId: string | null; paused: boolean; timer: string; name: string } | null;
  dict: { phase: "listening" | "transcribing" | "inserting" } | null;
  screen: { timer: string; title: string } | null;
  word: "Starting" | "Saving" | null;
  dot: { id: string; title: string } | null;
  updateReady: boolean;
  calendarTitle: string;
}

export interface StripPageState {
  now: number;
  outcome: string | null;
  captureError: string | null;
  hint: Notice | null;
  dot: { id: string; title: string } | null;
  dismissedError: string | null;
  update: UpdateStatus | null;
  hover: boolean;
  updatedTo: string | null;
  mac?: boolean;
}

export function outcomeTail(outcome: string | null, mac = isMac()): { text: string; tone: Tone } | null {
  switch (outcome) {
    case "copied":
      return { text: `Copied, paste with ${mac ? "⌘V" : "Ctrl+V"}`, tone: "muted" };
    case "unconfirmed":
      return { text: "Check it was typed", tone: "muted" };
    case "empty":
      return { text: "No speech heard", tone: "muted" };
    case "error":
      return { text: "Dictation failed", tone: "bad" };
    default:
      return null;
  }
}

export const NEXT_EVENT_BEHIND_MS = 15 * 60 * 1000;
export const NEXT_EVENT_AHEAD_MS = 12 * 60 * 60 * 1000;

// The longest the resting strip waits before it looks at the time again, even when nothing it shows is
// due to change: a timer does not run while the machine sleeps, so a long one could wake late.
export const STRIP_LONGEST_WAIT_MS = 5 * 60 * 1000;

// How long the resting strip can wait before what it shows may change with the time alone, or null when
// nothing it shows depends on the time. At rest only the calendar button's title does: its next meeting
// and that meeting's start in whole minutes (rounded half to even), which change when a start comes
// within the next 12 hours or falls 15 minutes behind, and when the minutes from now to a start cross a
// half minute. The clocks of a recording or screen recording tick every second on their own.
export function nextRestingChangeMs(upcoming: RuntimeStatus["upcoming"], now: number): number | null {
  let soonest: number | null = null;
  const consider = (at: number) => {
    if (at > now && (soonest === null || at < soonest)) soonest = at;
  };
  for (const e of upcoming ?? []) {
    if (typeof e.start_ms !== "number") continue;
    consider(e.start_ms - NEXT_EVENT_AHEAD_MS + 1);
    consider(e.start_ms + NEXT_EVENT_BEHIND_MS);
  }
  const start = nextUpcoming(upcoming, now)?.start_ms;
  if (typeof start === "number" && start > 0) {
    // The largest half minute below the minutes to the start: the rounding moves on there, or a
    // millisecond later when the half goes to the even neighbour above.
    const half = Math.ceil((start - now) / 60000 - 0.5) - 0.5;
    const at = Math.ceil(start - half * 60000);
    consider(startLabel(start, at) !== startLabel(start, now) ? at : at + 1);
  }
  return soonest === null ? null : Math.min(soonest - now, STRIP_LONGEST_WAIT_MS);
}

// The meeting the calendar button names: the first upcoming one that starts within the next 12 hours
// and began less than 15 minutes ago.
function nextUpcoming(upcoming: RuntimeStatus["upcoming"], now: number) {
  return (upcoming ?? []).find(
    (e) => typeof e.start_ms === "number" && e.start_ms > now - NEXT_EVENT_BEHIND_MS && e.start_ms < now + NEXT_EVENT_AHEAD_MS,
  );
}

export function buildStripModel(record: RuntimeStatus | null, page: StripPageState): StripModel {
  const now = page.now;
  const dictation = record?.dictation;
  const model: StripModel = {
    mode: "resting",
    square: "brand",
    offline: false,
    notice: null,
    tail: null,
    rec: null,
    dict: null,
    screen: null,
    word: null,
    dot: page.dot,
    updateReady: false,
    calendarTitle: "Calendar",
  };

  if (dictation?.needs_accessibility) {
    model.notice = { text: "Dictation needs Accessibility access.", action: { label: "Allow", cmd: "request_accessibility" }, local: false };
  } else if (page.hint) {
    model.notice = page.hint;
  } else if (page.captureError) {
    model.notice = { text: page.captureError, local: true };
    if (isScreenPermissionMessage(page.captureError)) {
      model.notice.action = { label: "Open Settings", cmd: "open_privacy_settings", args: { pane: "screen_recording" } };
    }
  } else if (record?.error && record.error !== page.dismissedError) {
    model.notice = { text: record.error, local: false, dismiss: record.error };
  }

  const auth = record?.auth?.status;
  if (auth !== "signed_in") {
    model.mode = auth === "validating" ? "validating" : "signed_out";
    model.offline = auth === "offline";
    model.dot = null;
    return model;
  }

  const ds = dictation?.state;
  if (ds === "listening" || ds === "transcribing" || ds === "inserting") model.dict = { phase: ds };

  const video = record?.capture?.video;
  if (video && typeof video.started_ms === "number") {
    model.screen = { timer: screenClock(video.started_ms, now), title: video.title || "Screen recording" };
  }

  const rec = record?.recording;
  const rs = rec?.state;
  if (rec && (rs === "recording" || rs === "paused")) {
    model.mode = rs;
    model.square = "ask";
    model.rec = {
      sessionId: rec.session_id ?? null,
      paused: rs === "paused",
      timer: recordingClock(rec, now),
      name: meetingTitle(rec.title, rec.platform, rec.started_at_ms ?? now),
    };
    return model;
  }
  if (rs === "starting" || rs === "finishing") {
    model.mode = "busy";
    model.word = rs === "starting" ? "Starting" : "Saving";
    return model;
  }
  if (model.dict) {
    model.mode = "dictation";
    return model;
  }
  if (model.screen) {
    model.mode = "screen";
    return model;
  }

  const next = nextUpcoming(record?.upcoming, now);
  if (next) {
    model.calendarTitle = `Calendar. Next: ${meetingTitle(next.title, next.platform, next.start_ms)}, ${startLabel(next.start_ms, now)}`;
  }

  const mac = page.mac ?? isMac();
  model.tail =
    outcomeTail(page.outcome, mac) ??
    (page.outcome === "screen_saved" ? { text: "Screen recording saved", tone: "ok" } : null) ??
    (page.updatedTo ? { text: `Updated to ${page.updatedTo}`, tone: "ok" } : null) ??
    (dictation?.model === "downloading"
      ? { text: `Speech model ${Math.round((dictation.model_progress ?? 0) * 100)}%`, tone: "muted" }
      : null);

  if (page.update?.state === "ready" && !page.update.deferred) {
    model.updateReady = true;
    if (!model.notice && page.hover) {
      model.notice = {
        text: `Vory ${page.update.version || "update"} is ready`,
        action: { label: "Restart", cmd: "install_update", args: { confirm: false } },
        local: false,
      };
    }
  }
  return model;
}

export function canStartRecording(record: RuntimeStatus | null): boolean {
  const state = record?.recording?.state;
  return record?.auth?.status === "signed_in" && (state === "idle" || !state);
}

export function meetingAskParams(rec: NonNullable<StripModel["rec"]>): Record<string, unknown> {
  return {
    context: { kind: "meeting", id: rec.sessionId, title: rec.name, live: true },
    suggestions: ["What did I miss?", "Summarise so far"],
  };
}

export interface PanelState {
  open: boolean;
  view: string | null;
}

export type PanelToggle = { kind: "hide" } | { kind: "show"; view: string; args: Record<string, unknown> };

export function togglePanelAction(panel: PanelState, lastView: string | null, view: string | null, params?: Record<string, unknown>): PanelToggle {
  if (panel.open && !params && (view === null || view === panel.view)) return { kind: "hide" };
  const shown = view ?? lastView ?? "ask";
  const args = params ? { view: view ?? "ask", params } : { view: view ?? "resume" };
  return { kind: "show", view: shown, args };
}

// Dictation keeps failing

export interface DictationFails {
  engine: "local" | "online";
  count: number;
  since: number;
}

export const NUDGE_AFTER_FAILS = 3;
export const NUDGE_QUIET_MS = 24 * 60 * 60 * 1000;

export function dictationEngine(route: string | null | undefined, preferred: string | null | undefined): "local" | "online" {
  if (route === "local" || route === "online") return route;
  return preferred === "online" ? "online" : "local";
}

export function nextDictationFails(stored: DictationFails | null, outcome: string, engine: "local" | "online", now: number): DictationFails | null {
  if (outcome === "empty") return stored;
  if (outcome === "error") {
    if (stored && stored.engine === engine && typeof stored.count === "number") {
      return { engine, count: stored.count + 1, since: stored.since };
    }
    return { engine, count: 1, since: now };
  }
  return { engine, count: 0, since: now };
}

export function shouldNudge(fails: DictationFails | null, engine: "local" | "online", nudgedAt: unknown, now: number): boolean {
  if (!fails || fails.engine !== engine || fails.count < NUDGE_AFTER_FAILS) return false;
  if (typeof nudgedAt === "number" && nudgedAt <= now && now - nudgedAt <= NUDGE_QUIET_MS) return false;
  return true;
}

export function nudgeText(engine: "local" | "online", modelReady: boolean): string {
  if (engine === "local") return "Dictation keeps failing. Try the online model?";
  return modelReady
    ? "Dictation keeps failing. Try the on-device model?"
    : "Dictation keeps failing. Check your connection and the dictation language.";
}
