import { describe, expect, test } from "vitest";
import type { RuntimeStatus } from "../../src/lib/status";
import { restingStatus as rec } from "./fixtures/status";
import { acceleratorFromKeyEvent, acceleratorLabel, dictationKeyLabel } from "../../src/lib/keys";
import {
  buildStripModel,
  canStartRecording,
  capsuleRegion,
  editDragSteps,
  formatClock,
  moveStripButton,
  newerVersion,
  nextDictationFails,
  nextRestingChangeMs,
  STRIP_LONGEST_WAIT_MS,
  resolveStripButtons,
  shouldNudge,
  stripExtension,
  togglePanelAction,
  toggleStripButton,
  withCaptureAdded,
  type StripPageState,
} from "../../src/strip/stripModel";

const NOW = Date.UTC(2024, 2, 6, 12, 0, 0);
const page = (over: Partial<StripPageState> = {}): StripPageState => ({
  now: NOW,
  outcome: null,
  captureError: null,
  hint: null,
  dot: null,
  dismissedError: null,
  update: null,
  hover: false,
  updatedTo: null,
  mac: false,
  ...over,
});
const recording = (state: string, extra = {}) => ({ ...rec().recording!, state, session_id: "s1", title: "Standup", started_at_ms: NOW - 1000, elapsed_ms: 4503000, ...extra });

describe("strip model: modes", () => {
  test.each<[string, RuntimeStatus | null, string]>([
    ["no record yet", null, "signed_out"],
    ["signed out", rec({ auth: { status: "signed_out" } }), "signed_out"],
    ["validating", rec({ auth: { status: "validating" } }), "validating"],
    ["resting", rec(), "resting"],
    ["recording", rec({ recording: recording("recording") }), "recording"],
    ["paused", rec({ recording: recording("paused") }), "paused"],
    ["starting", rec({ recording: recording("starting") }), "busy"],
    ["finishing", rec({ recording: recording("finishing") }), "busy"],
    ["dictating", rec({ dictation: { state: "listening" } }), "dictation"],
    ["screen recording", rec({ capture: { video: { started_ms: NOW - 61000, title: "" } } }), "screen"],
    ["recording wins over dictation", rec({ recording: recording("recording"), dictation: { state: "transcribing" } }), "recording"],
  ])("%s", (_, record, mode) => expect(buildStripModel(record, page()).mode).toBe(mode));

  test("offline counts as signed out and drops the dot", () => {
    const m = buildStripModel(rec({ auth: { status: "offline" } }), page({ dot: { id: "c", title: "t" } }));
    expect([m.mode, m.offline, m.dot]).toEqual(["signed_out", true, null]);
  });

  test("recording carries timer, title and the ask square", () => {
    const m = buildStripModel(rec({ recording: recording("recording") }), page());
    expect(m.square).toBe("ask");
    expect(m.rec).toEqual({ sessionId: "s1", paused: false, timer: "75:03", name: "Standup" });
    expect(buildStripModel(rec({ recording: recording("finishing") }), page()).word).toBe("Saving");
  });

  test("screen recording timer and default title", () => {
    expect(buildStripModel(rec({ capture: { video: { started_ms: NOW - 61000, title: "" } } }), page()).screen).toEqual({ timer: "01:01", title: "Screen recording" });
  });
});

describe("strip model: notices, tails and the calendar title", () => {
  test.each<[string, RuntimeStatus, Partial<StripPageState>, string | null]>([
    ["accessibility first", rec({ dictation: { state: "idle", needs_accessibility: true }, error: "boom" }), { captureError: "x" }, "Dictation needs Accessibility access."],
    ["capture error before runtime error", rec({ error: "boom" }), { captureError: "Couldn’t take the screenshot." }, "Couldn’t take the screenshot."],
    ["runtime error", rec({ error: "boom" }), {}, "boom"],
    ["dismissed error hidden", rec({ error: "boom" }), { dismissedError: "boom" }, null],
    ["a different error comes back", rec({ error: "bang" }), { dismissedError: "boom" }, "bang"],
    ["update notice only while hovered", rec(), { update: { state: "ready", version: "5.3.3" }, hover: true }, "Vory 5.3.3 is ready"],
    ["no update notice without hover", rec(), { update: { state: "ready", version: "5.3.3" } }, null],
    ["deferred update stays quiet", rec(), { update: { state: "ready", version: "5.3.3", deferred: true }, hover: true }, null],
  ])("%s", (_, record, p, text) => expect(buildStripModel(record, page(p)).notice?.text ?? null).toBe(text));

  test("a screen-permission capture error offers the settings pane", () => {
    const n = buildStripModel(rec(), page({ captureError: "Vory needs Screen Recording permission to capture." })).notice;
    expect(n?.action).toEqual({ label: "Open Settings", cmd: "open_privacy_settings", args: { pane: "screen_recording" } });
    expect(n?.local).toBe(true);
  });

  test.each<[string, Partial<StripPageState>, RuntimeStatus, string | null]>([
    ["copied", { outcome: "copied" }, rec(), "Copied, paste with Ctrl+V"],
    ["error", { outcome: "error" }, rec(), "Dictation failed"],
    ["screen saved", { outcome: "screen_saved" }, rec(), "Screen recording saved"],
    ["updated", { updatedTo: "5.3.2" }, rec(), "Updated to 5.3.2"],
    ["model download", {}, rec({ dictation: { state: "idle", model: "downloading", model_progress: 0.426 } }), "Speech model 43%"],
    ["outcome beats update", { outcome: "empty", updatedTo: "5.3.2" }, rec(), "No speech heard"],
  ])("tail: %s", (_, p, record, text) => expect(buildStripModel(record, page(p)).tail?.text ?? null).toBe(text));

  test.each([
    ["started 10 min ago", NOW - 10 * 60000, true],
    ["started 20 min ago", NOW - 20 * 60000, false],
    ["in 11 h", NOW + 11 * 3600000, true],
    ["in 13 h", NOW + 13 * 3600000, false],
  ])("next event %s", (_, start, named) => {
    const m = buildStripModel(rec({ upcoming: [{ title: "Roadmap", start_ms: start, platform: null }] }), page());
    expect(m.calendarTitle.startsWith("Calendar. Next: Roadmap, ")).toBe(named);
  });
});

describe("buttons", () => {
  test.each<[string, unknown, string[], string[]]>([
    ["default order", null, [], ["ask", "note", "calendar", "mail", "tasks", "search", "capture"]],
    ["unknown and repeated ids dropped", ["mail", "bogus", "mail", "ask"], [], ["mail", "ask"]],
    ["excluded left out", ["capture", "ask"], ["capture"], ["ask"]],
    ["empty list stays empty", [], [], []],
  ])("resolve: %s", (_, list, excluded, want) => expect(resolveStripButtons(list, excluded)).toEqual(want));

  test.each<[string, unknown, unknown, unknown, boolean]>([
    ["short list gets capture", ["ask", "mail", "tasks", "search"], null, ["ask", "mail", "tasks", "search", "capture"], true],
    ["seven ids stay as they are", ["ask", "note", "calendar", "mail", "tasks", "search", "bogus"], null, ["ask", "note", "calendar", "mail", "tasks", "search", "bogus"], false],
    ["already added: a removal is kept", ["ask"], true, ["ask"], false],
    ["nothing stored", null, null, null, false],
  ])("capture added once: %s", (_, stored, added, list, changed) => expect(withCaptureAdded(stored, added)).toEqual({ list, changed }));

  test.each<[string, unknown, string, string[]]>([
    ["remove", ["ask", "mail"], "mail", ["ask"]],
    ["add", ["ask"], "mail", ["ask", "mail"]],
    ["not in catalogue", ["ask"], "bogus", ["ask"]],
  ])("toggle: %s", (_, list, id, want) => expect(toggleStripButton(list, id)).toEqual(want));

  test.each<[string, number, number, string[]]>([
    ["forward", 0, 2, ["mail", "tasks", "ask"]],
    ["clamped", 0, 9, ["mail", "tasks", "ask"]],
    ["backward clamped", 2, -3, ["tasks", "ask", "mail"]],
    ["from out of range", 5, 0, ["ask", "mail", "tasks"]],
  ])("move: %s", (_, from, to, want) => expect(moveStripButton(["ask", "mail", "tasks"], from, to)).toEqual(want));

  test.each([
    [40, "right", 1],
    [40, "left", -1],
    [-84, "right", -3],
    [13, "right", 0],
  ] as const)("drag %d px to the %s is %d steps", (dx, side, steps) => expect(editDragSteps(dx, 28, side)).toBe(steps));
});

describe("panel toggle", () => {
  test.each([
    ["closed opens on resume", { open: false, view: null }, null, undefined, { kind: "show", view: "ask", args: { view: "resume" } }],
    ["open on the same view closes", { open: true, view: "tasks" }, "tasks", undefined, { kind: "hide" }],
    ["open on another view switches", { open: true, view: "tasks" }, "search", undefined, { kind: "show", view: "search", args: { view: "search" } }],
    ["params always open", { open: true, view: "notes" }, "notes", { new: true }, { kind: "show", view: "notes", args: { view: "notes", params: { new: true } } }],
    ["capsule closes an open panel", { open: true, view: "mail" }, null, undefined, { kind: "hide" }],
  ] as const)("%s", (_, panel, view, params, want) => expect(togglePanelAction(panel, null, view, params as Record<string, unknown> | undefined)).toEqual(want));
});

describe("accelerators and keys", () => {
  test.each([
    ["CommandOrControl+Shift+S", false, "Ctrl+Shift+S"],
    ["CommandOrControl+Shift+S", true, "⌘⇧S"],
    ["Control+Space", true, "⌃Space"],
    ["alt+super+K", false, "Alt+Win+K"],
    ["", false, null],
  ] as const)("label %s (mac %s)", (acc, mac, want) => expect(acceleratorLabel(acc, mac)).toBe(want));

  const ev = (code: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) => ({ code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  test.each([
    ["ctrl+shift+S", ev("KeyS", { ctrlKey: true, shiftKey: true }), false, "CommandOrControl+Shift+S"],
    ["no modifier", ev("KeyS"), false, null],
    ["unknown key", ev("NumpadAdd", { ctrlKey: true }), false, null],
    ["F12 with alt", ev("F12", { altKey: true }), false, "Alt+F12"],
    ["backslash", ev("Backslash", { ctrlKey: true }), false, "CommandOrControl+\\"],
    ["mac command and control", ev("Digit1", { metaKey: true, ctrlKey: true }), true, "CommandOrControl+Control+1"],
    ["meta alone off the mac is no modifier", ev("KeyA", { metaKey: true }), false, null],
  ])("from event: %s", (_, e, mac, want) => expect(acceleratorFromKeyEvent(e, mac)).toBe(want));

  test.each([
    ["left_ctrl", false, "Left Ctrl"],
    ["right_option", false, "Right Alt"],
    ["right_option", true, "Right Option"],
    ["caps_lock", false, null],
  ] as const)("dictation key %s", (id, mac, want) => expect(dictationKeyLabel(id, mac)).toBe(want));
});

describe("small rules", () => {
  test.each([
    [75 * 60 + 3, "75:03"],
    [-4, "00:00"],
    [59.9, "00:59"],
  ])("clock %d", (s, want) => expect(formatClock(s)).toBe(want));

  test.each([
    ["5.3.1", "5.3.2", "5.3.2"],
    ["5.3.2", "5.3.2", null],
    [null, "5.3.2", null],
    ["5.4.0", "5.3.9", null],
    ["5.3", "5.3.1", "5.3.1"],
    ["5.3.2-beta", "5.3.2", null],
  ])("newer %s → %s", (old, next, want) => expect(newerVersion(old, next)).toBe(want));

  test("extension and capsule region", () => {
    expect(stripExtension(0, 0)).toBe(0);
    expect(stripExtension(100, 150)).toBe(253);
    expect(stripExtension(200, 200)).toBe(300);
    expect(capsuleRegion("left", 50)).toEqual({ x: 266, y: 86, w: 78, h: 28 });
    expect(capsuleRegion("right", 50)).toEqual({ x: 316, y: 86, w: 78, h: 28 });
  });

  test("a recording can start only when signed in and idle", () => {
    expect(canStartRecording(rec())).toBe(true);
    expect(canStartRecording(rec({ recording: recording("recording") }))).toBe(false);
    expect(canStartRecording(rec({ auth: { status: "offline" } }))).toBe(false);
  });
});

describe("dictation keeps failing", () => {
  test("three errors on one engine nudge once; a fourth within a day does not", () => {
    let fails = null as ReturnType<typeof nextDictationFails>;
    for (let i = 0; i < 3; i++) fails = nextDictationFails(fails, "error", "local", NOW + i);
    expect(fails).toEqual({ engine: "local", count: 3, since: NOW });
    expect(shouldNudge(fails, "local", null, NOW + 3)).toBe(true);
    const reset = { engine: "local" as const, count: 0, since: NOW + 3 };
    const fourth = nextDictationFails(nextDictationFails(nextDictationFails(nextDictationFails(reset, "error", "local", NOW + 4), "error", "local", NOW + 5), "error", "local", NOW + 6), "error", "local", NOW + 7);
    expect(shouldNudge(fourth, "local", NOW + 3, NOW + 8)).toBe(false);
    expect(shouldNudge(fourth, "local", NOW + 3 - 25 * 3600000, NOW + 8)).toBe(true);
    expect(shouldNudge(fourth, "local", NOW + 3600000, NOW + 8)).toBe(true);
  });
  test.each([
    ["empty keeps the count", { engine: "local", count: 2, since: 1 }, "empty", "local", { engine: "local", count: 2, since: 1 }],
    ["other engine restarts", { engine: "online", count: 2, since: 1 }, "error", "local", { engine: "local", count: 1, since: NOW }],
    ["success resets", { engine: "local", count: 2, since: 1 }, "copied", "local", { engine: "local", count: 0, since: NOW }],
  ] as const)("%s", (_, stored, outcome, engine, want) => expect(nextDictationFails(stored, outcome, engine, NOW)).toEqual(want));
});

describe("strip model: when the resting strip looks at the time again", () => {
  const MIN = 60_000;
  const ev = (start_ms: number, title = "Planning") => ({ key: title, title, start_ms, platform: null });
  const title = (upcoming: ReturnType<typeof ev>[], now: number) => buildStripModel(rec({ upcoming }), page({ now })).calendarTitle;

  test("nothing that changes with the time: no wait at all", () => {
    expect(nextRestingChangeMs(undefined, NOW)).toBeNull();
    expect(nextRestingChangeMs([], NOW)).toBeNull();
  });

  // What the button says stays the same up to the wait, and changes right at it unless the wait is the
  // longest one; checked every second of the way.
  test.each<[string, ReturnType<typeof ev>[], number]>([
    ["a start in ten minutes", [ev(NOW + 10 * MIN)], NOW],
    ["a start on a half minute", [ev(NOW + 10 * MIN + 30_000)], NOW],
    ["a start now", [ev(NOW + 20_000)], NOW],
    ["a start behind", [ev(NOW - 14 * MIN - 10_000)], NOW],
    ["hours ahead", [ev(NOW + 3 * 60 * MIN + 17_123)], NOW],
    ["beyond twelve hours, coming into view", [ev(NOW + 12 * 60 * MIN + 2 * MIN)], NOW],
    ["far beyond twelve hours", [ev(NOW + 30 * 60 * MIN)], NOW],
    ["the second meeting takes over", [ev(NOW - 14 * MIN - 50_000, "First"), ev(NOW + 40 * MIN + 7_000, "Second")], NOW],
  ])("%s", (_, upcoming, start) => {
    let now = start;
    for (let step = 0; step < 6; step++) {
      const wait = nextRestingChangeMs(upcoming, now);
      if (step > 0 && wait === null) {
        // Once no meeting is left to name, nothing changes again.
        for (let t = now; t < now + 24 * 60 * MIN; t += MIN) expect(title(upcoming, t)).toBe("Calendar");
        break;
      }
      expect(wait).not.toBeNull();
      expect(wait!).toBeGreaterThan(0);
      expect(wait!).toBeLessThanOrEqual(STRIP_LONGEST_WAIT_MS);
      const shown = title(upcoming, now);
      for (let t = now; t < now + wait!; t += 1000) expect(title(upcoming, t)).toBe(shown);
      expect(title(upcoming, now + wait! - 1)).toBe(shown);
      if (wait! < STRIP_LONGEST_WAIT_MS) expect(title(upcoming, now + wait!)).not.toBe(shown);
      now += wait!;
    }
  });
});
