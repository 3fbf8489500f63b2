// @vitest-environment jsdom
// The events the native side sends, as its serialisers build them (tests/contract/events.json, kept equal to
// their output by the native suite), read with the pages' own readers.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { EVENTS } from "../../src/bridge/events";
import { handleDictationText } from "../../src/lib/dictation";
import type { RuntimeStatus } from "../../src/lib/status";
import { menuStateFrom } from "../../src/menu/items";
import { applyEvent, newTurn, type AskEvent } from "../../src/panel/ask/rules";
import { levelOf } from "../../src/strip/SoundBars";
import { INITIAL_LAYOUT, buildStripModel, stripLayoutFrom, type StripPageState } from "../../src/strip/stripModel";

const samples = JSON.parse(readFileSync(join(import.meta.dirname, "..", "contract", "events.json"), "utf8")) as Record<string, unknown[]>;
const of = <T = Record<string, unknown>>(event: string): T[] => {
  const list = samples[event];
  expect(list, `no native sample of ${event}`).toBeDefined();
  return list as T[];
};

const NOW = Date.UTC(2026, 11, 16, 10, 0, 0);
const page = (over: Partial<StripPageState> = {}): StripPageState => ({ now: NOW, outcome: null, captureError: null, hint: null, dot: null, dismissedError: null, update: null, hover: false, updatedTo: null, mac: false, ...over });

// The native events no page listens to, each with why.
const NOT_READ: Record<string, string> = {
  "ask:ready": "the card it goes with says the answer is ready; no page reacts to the event itself",
};

describe("events from the native side, read by the pages", () => {
  test("every event the native side sends is one a page listens to", () => {
    const listened = new Set<string>(EVENTS);
    expect(Object.keys(samples).filter((e) => !listened.has(e) && !NOT_READ[e])).toEqual([]);
  });

  test("snapshot: the strip reads sign-in, the recording, dictation and the card", () => {
    const [idle, recording] = of<RuntimeStatus>("snapshot");
    expect(buildStripModel(idle, page()).mode).toBe("signed_out");
    const m = buildStripModel(recording, page());
    expect(m.mode).toBe("recording");
    expect(m.rec).toMatchObject({ sessionId: "s-1", paused: false, name: "Weekly sync" });
    expect(m.dict).toEqual({ phase: "listening" });
    expect(recording.card).toMatchObject({ id: "detected::zoom", kind: "meeting", title: "Weekly sync", primary: { id: "record", label: "Record" } });
    expect(recording.auth?.user?.email).toBe("ada@example.com");
    expect(recording.shortcuts?.ask_shortcut_active).toBe("Control+Space");
    expect(recording.capture?.video).toMatchObject({ started_ms: expect.any(Number), title: "Screen" });
    expect(recording.upcoming?.[0]).toMatchObject({ key: "cal::1", title: "Design review", start_ms: expect.any(Number), platform: "meet" });
  });

  test("ask:event: the assistant's turn takes text, frames, the end and the failure", () => {
    const [text, frame, done, error] = of<AskEvent>("ask:event");
    const turn = newTurn({ id: "q-1", question: "Why?" });
    expect(applyEvent(turn, text, NOW).turn.answer).toBe("The answer so far");
    const running = { ...turn, steps: [{ label: "Searching", at: NOW }] };
    expect(applyEvent(running, frame, NOW).turn.steps[0]).toMatchObject({ ok: true, tool: "search" });
    const end = applyEvent(turn, done, NOW);
    expect(end.turn).toMatchObject({ status: "done", answer: "The whole answer" });
    expect(end.threadId).toBe("t-1");
    const failed = applyEvent(newTurn({ id: "q-2", question: "Why?" }), error, NOW).turn;
    expect(failed).toMatchObject({ status: "error", reason: "not-signed-in" });
    expect(failed.error).not.toBe("");
  });

  test("update:status: the strip offers the restart of a ready update", () => {
    const [idle, ready] = of<NonNullable<StripPageState["update"]>>("update:status");
    const [idleSnapshot, recording] = of<RuntimeStatus>("snapshot");
    const signedIn = { ...idleSnapshot, auth: recording.auth };
    expect(buildStripModel(signedIn, page({ update: idle })).updateReady).toBe(false);
    expect(buildStripModel(signedIn, page({ update: { ...ready, deferred: false } })).updateReady).toBe(true);
    expect(ready).toMatchObject({ state: "ready", version: "5.3.3", deferred: true });
  });

  test("strip:layout, strip-menu:open and level: the strip's and the menu's readers", () => {
    const [right, left] = of("strip:layout");
    expect(stripLayoutFrom({ side: "left", vside: "down" }, right)).toEqual({ side: "right", vside: "up" });
    expect(stripLayoutFrom(INITIAL_LAYOUT, left)).toEqual({ side: "left", vside: "down" });
    const [start, paused] = of("strip-menu:open");
    expect(menuStateFrom(start)).toEqual({ canStart: true, recording: null });
    expect(menuStateFrom(paused)).toEqual({ canStart: false, recording: "paused" });
    expect(levelOf(of("level")[0])).toBe(0.25);
  });

  test("dictation:text: the focused field gets the text", () => {
    document.body.innerHTML = `<input id="f">`;
    document.hasFocus = () => true;
    const field = document.getElementById("f") as HTMLInputElement;
    field.focus();
    expect(handleDictationText(document, of("dictation:text")[0])).toBe(true);
    expect(field.value).toBe("hello world");
  });

  // The views that read a field or two inline, with the field and its kind as the page's listener types it.
  test.each([
    ["kv:changed", "key", "string"],
    ["notes:ready", "session_id", "string"],
    ["recording:finished", "session_id", "string"],
    ["slides:changed", "session_id", "string"],
    ["task:evidence", "task_id", "string"],
    ["screenlog:status", "state", "string"],
    ["screenlog:status", "missing", "array"],
  ])("%s carries %s", (event, field, kind) => {
    for (const p of of(event)) {
      const v = (p as Record<string, unknown>)[field];
      expect(kind === "array" ? Array.isArray(v) : typeof v, `${event}.${field} in ${JSON.stringify(p)}`).toBe(kind === "array" ? true : kind);
    }
  });
});
