import { beforeEach, describe, expect, test, vi } from "vitest";
import { createStandin, type Standin } from "../../src/bridge/standin";

let standin: Standin;
let store: typeof import("../../src/panel/ask/store");

beforeEach(async () => {
  vi.resetModules();
  standin = createStandin("panel");
  (globalThis as { window?: unknown }).window = { __VORY__: standin.transport };
  for (const c of ["ask_send", "ask_cancel", "ask_ready", "ask_ready_clear", "ask_approve"]) standin.answer(c, null);
  store = await import("../../src/panel/ask/store");
});

const flush = () => new Promise((r) => setTimeout(r, 0));
const ev = (id: string, kind: string, more: Record<string, unknown> = {}) => ({ id, kind, text: null, card: null, data: null, thread_id: null, reason: null, message: null, artifact: false, ...more });
const calls = (c: string) => standin.calls.filter((x) => x.command === c);

describe("the chat store", () => {
  test("an answer that ends while the panel is hidden asks for one ready notice; showing the panel clears it once", async () => {
    const unmount = store.mountAskView();
    await flush();
    expect(await store.sendQuestion({ text: "Summarise my week" }, true)).toBe(true);
    const id = (calls("ask_send")[0].args as { id: string }).id;
    standin.emit("panel:state", { open: false, view: "ask" });
    standin.emit("ask:event", ev(id, "text", { text: "Busy week" }));
    standin.emit("ask:event", ev(id, "done", { text: "Busy week.", thread_id: "th1", artifact: true }));
    await flush();
    expect(calls("ask_ready").map((c) => c.args)).toEqual([{ threadId: "th1", question: "Summarise my week", artifact: true }]);
    standin.emit("panel:state", { open: true, view: "ask" });
    standin.emit("panel:state", { open: true, view: "ask" });
    await flush();
    expect(calls("ask_ready_clear")).toHaveLength(1);
    unmount();
  });

  test("an answer seen as it ends asks for no notice; only one question streams at a time", async () => {
    store.mountAskView();
    await flush();
    await store.sendQuestion({ text: "One" }, true);
    expect(await store.sendQuestion({ text: "Two" }, true)).toBe(false);
    expect(await store.sendQuestion({ text: "   " }, true)).toBe(false);
    const id = (calls("ask_send")[0].args as { id: string }).id;
    standin.emit("ask:event", ev(id, "done", { text: "Done." }));
    await flush();
    expect(calls("ask_ready")).toHaveLength(0);
    expect(store.askState().turns.map((t) => t.status)).toEqual(["done"]);
  });

  test("a failed send turns into an error and gives the question and attachments back", async () => {
    standin.fail("ask_send", "Can't reach Vory. Check the connection.");
    store.setComposer({ text: "Look at this", chips: [{ key: "k", id: "att-1", name: "a.png", mime: "image/png", size: 3, state: "ready" }] });
    await store.sendQuestion({ text: "Look at this" }, true);
    expect((calls("ask_send")[0].args as { attachments: string[] }).attachments).toEqual(["att-1"]);
    const s = store.askState();
    expect(s.turns[0]).toMatchObject({ status: "error", error: "Can't reach Vory. Check the connection." });
    expect(s.composer.text).toBe("Look at this");
    expect(s.composer.chips.map((c) => [c.id, c.state])).toEqual([["att-1", "ready"]]);
  });

  test("a signed-out user cannot send, and a failed approval shows its card again", async () => {
    expect(await store.sendQuestion({ text: "Hi" }, false)).toBe(false);
    store.mountAskView();
    await flush();
    await store.sendQuestion({ text: "Book it" }, true);
    const id = (calls("ask_send")[0].args as { id: string }).id;
    standin.emit("ask:event", ev(id, "text", { text: "Ready to book." }));
    standin.emit("ask:event", ev(id, "frame", { card: "approval", data: { run_id: "r1", thread_id: "th", actions: [{ tool_use_id: "a" }] } }));
    standin.emit("ask:event", ev(id, "done", { text: "Ready to book." }));
    await flush();
    standin.fail("ask_approve", "That request isn't allowed.");
    await store.approve(id, [{ tool_use_id: "a", approve: true }]);
    const t = store.askState().turns[0];
    expect(t).toMatchObject({ status: "error", error: "That request isn't allowed." });
    expect(t.approval?.run_id).toBe("r1");
    expect(t.resolved).toEqual([]);
  });

  test("a hand-over about another context starts afresh even before the first turn; the same context keeps the draft", async () => {
    const chip = { key: "k", id: "att-1", name: "a.png", mime: "image/png", size: 3, state: "ready" as const };
    store.setComposer({ text: "Draft about the task", context: { kind: "task", id: "t1", title: "Renew" }, chips: [chip], suggestions: ["Old"] });
    expect(store.takeTarget({ context: { kind: "task", id: "t1", title: "Renew" } })).toBeNull();
    expect(store.askState().composer.text).toBe("Draft about the task");

    expect(store.takeTarget({ meeting: { id: "m1" } })).toBeNull();
    expect(store.askState().composer).toMatchObject({ text: "", context: { kind: "meeting", id: "m1", title: "This meeting" }, chips: [], suggestions: [] });
    expect(calls("attach_forget").map((c) => c.args)).toEqual([{ ids: ["att-1"] }]);

    // Attachments the hand-over itself carries are not released on the way in.
    store.setComposer({ chips: [chip] });
    expect(store.takeTarget({ draft: "Use this", attachments: [{ id: "att-1", name: "a.png", mime: "image/png", size: 3 }] })).toBe("Use this");
    expect(calls("attach_forget")).toHaveLength(1);
    expect(store.askState().composer.chips.map((c) => c.id)).toEqual(["att-1"]);
  });
});
