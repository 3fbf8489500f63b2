import { describe, expect, test } from "vitest";
import { cardView, fileKind } from "../../src/cards/cardModel";
import type { Card } from "../../src/lib/status";
import { menuItems, menuStateFrom } from "../../src/menu/items";
import { practiceAfterGrowth, welcomeStepFrom } from "../../src/panel/welcomeRules";
import { bugReport, bugReportError, legacyReport, logTail, panelViewAction } from "../../src/panel/views";
import { selectionFromDrag, sizeLabel } from "../../src/select/selection";
import { captureChoices } from "../../src/capture/choices";

const NOW = Date.UTC(2024, 2, 6, 12, 0, 0);
const card = (over: Partial<Card>): Card => ({ id: "c1", kind: "meeting", tier: "detected", title: "Standup", body: null, secondary: null, primary: null, at_ms: null, ...over });

describe("cards", () => {
  test.each([
    ["detected", card({}), "Meeting now", true],
    ["upcoming", card({ tier: "t-15", at_ms: NOW }), "Upcoming meeting", true],
    ["silence ask has no close", card({ tier: "silence-ask", deadline_ms: NOW + 65000 }), "Recording", false],
    ["system without actions closes", card({ kind: "system", tier: "storage" }), "Storage", true],
    ["system with an action does not", card({ kind: "system", tier: "permission", primary: { id: "fix", label: "Fix" } }), "Needs attention", false],
    ["tour", card({ kind: "tour", tier: "tip" }), "Try this", true],
  ])("%s", (_, c, eyebrow, closes) => {
    const v = cardView(c, NOW, NOW);
    expect(v.eyebrow).toBe(eyebrow);
    expect(!!v.close).toBe(closes);
  });
  test("countdown, highlighted start, fix label, same-id secondary dropped", () => {
    expect(cardView(card({ tier: "silence-ask", deadline_ms: NOW + 65000 }), NOW, NOW).aside).toEqual({ text: "1:05", highlight: true });
    expect(cardView(card({ tier: "t-15", at_ms: NOW }), NOW, NOW).aside).toEqual({ text: "now", highlight: true });
    expect(cardView(card({ kind: "system", tier: "permission", primary: { id: "fix", label: "FIX" } }), NOW, NOW).primary?.label).toBe("Open System Settings");
    expect(cardView(card({ primary: { id: "record", label: "Record" }, secondary: { id: "record", label: "Again" } }), NOW, NOW).secondary).toBeNull();
  });
  test("placeholder meeting titles are named from the platform in the body", () => {
    expect(cardView(card({ title: "Untitled", body: "Call on zoom", started_ms: 0, at_ms: null }), NOW, 0).title).toBe("Zoom");
  });
  test("follow-up defaults and file kinds", () => {
    const v = cardView(card({ kind: "nudge", tier: "nudge:check", title: "Send the deck", task_label: "Deck" }), NOW, NOW);
    expect([v.title, v.primary?.id, v.secondary?.id, v.tertiary?.label]).toEqual(["Was this resolved?", "accept", "not_now", "Stop asking"]);
    expect(cardView(card({ kind: "nudge", tier: "nudge", file_ext: "XLSX" }), NOW, NOW).tertiary?.label).toBe("Never for spreadsheets");
    expect(fileKind("zip")).toBe(".zip files");
  });
});

describe("strip menu", () => {
  test.each([
    ["paused", { canStart: true, recording: "paused" }, ["resume_recording", "edit_layout", "quit"], [true, false, true]],
    ["recording", { recording: "recording" }, ["pause_recording", "edit_layout", "quit"], [true, false, true]],
    ["cannot start", { canStart: false }, ["start_note", "edit_layout", "quit"], [false, true, true]],
    ["garbage payload", "nonsense", ["start_note", "edit_layout", "quit"], [true, true, true]],
  ])("%s", (_, payload, ids, enabled) => {
    const items = menuItems(menuStateFrom(payload)).filter((i) => i !== "divider");
    expect(items.map((i) => (i as { id: string }).id)).toEqual(ids);
    expect(items.map((i) => (i as { enabled: boolean }).enabled)).toEqual(enabled);
  });
});

describe("panel", () => {
  test.each([
    ["welcome", "welcome", { kind: "welcome" }],
    ["resume", "resume", { kind: "resume" }],
    ["object", { view: "settings", section: "dictation" }, { kind: "go", view: "settings", target: { view: "settings", section: "dictation" } }],
    ["text", "tasks", { kind: "go", view: "tasks", target: null }],
    ["empty text", "", { kind: "reshow" }],
    ["number", 3, { kind: "reshow" }],
  ])("panel:view %s", (_, payload, want) => expect(panelViewAction(payload)).toEqual(want));

  test.each([
    [7, 0],
    [-1, 0],
    [2.5, 0],
    ["3", 0],
    [3, 3],
  ])("welcome step %s reads as %d", (v, want) => expect(welcomeStepFrom(v)).toBe(want));

  test("practice: a hold at stage 1 hints, a locked dictation moves on", () => {
    const s1 = practiceAfterGrowth({ stage: 0, sawLock: false, hint: false });
    expect(s1.stage).toBe(1);
    expect(practiceAfterGrowth(s1)).toEqual({ stage: 1, sawLock: false, hint: true });
    expect(practiceAfterGrowth({ ...s1, sawLock: true }).stage).toBe(2);
  });

  test("bug reports: the text is cut to 4000 characters and logs start after a line break", () => {
    const logs = "x".repeat(100) + "\n" + "[ERROR] y\n".repeat(2500);
    const r = bugReport({ text: "a".repeat(5000), view: "ask", at: new Date(NOW), version: null, mac: false, logs, screenshot: "PNG" });
    expect(r.description.length).toBe(4000);
    expect(r.version).toBe("unknown");
    expect(r.logs!.length).toBeLessThanOrEqual(20000);
    expect(r.logs!.startsWith("[ERROR]")).toBe(true);
    expect(logTail("short")).toBeNull();
    const legacy = legacyReport({ ...r, description: "broken" });
    expect(legacy.screenshot_png).toBeUndefined();
    expect(legacy.logs).toBeUndefined();
    expect(legacy.description.startsWith("broken\n\n--- app error logs (no meetings, mail or personal content) ---\n")).toBe(true);
    expect(legacy.description.length).toBeLessThanOrEqual(4000);
    expect(bugReportError("Sign in to Vory first.")).toBe("Sign in to send a report.");
    expect(bugReportError("weird")).toBe("It did not go through. Try again.");
  });
});

describe("capture and selection", () => {
  test("choices follow the capabilities", () => {
    expect(captureChoices({ screenshot: true, video: true }).map((c) => c.id)).toEqual(["shot", "video"]);
    expect(captureChoices({ screenshot: false, video: false })).toEqual([]);
    expect(captureChoices(null)).toEqual([]);
  });
  test("a click is not a selection; a drag is, from its top-left corner", () => {
    expect(selectionFromDrag({ x: 10, y: 10 }, { x: 12, y: 11 }, 800, 600)).toBeNull();
    expect(selectionFromDrag({ x: 210, y: 110 }, { x: 10, y: 10 }, 800, 600)).toEqual({ x: 10, y: 10, w: 200, h: 100, vw: 800, vh: 600 });
    expect(sizeLabel(200, 100, 1.5)).toBe("300 × 150");
  });
});
