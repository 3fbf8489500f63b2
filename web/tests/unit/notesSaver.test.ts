import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createStandin, type Standin } from "../../src/bridge/standin";
import { NotesSaver, localKey, type SaveStatus } from "../../src/panel/notes/saver";

let standin: Standin;
let kv: Map<string, string>;
let serverHtml: string;
let saveFails: string | null;
let saves: string[];

beforeEach(() => {
  vi.useFakeTimers();
  standin = createStandin();
  (globalThis as { window?: unknown }).window = { __VORY__: standin.transport };
  kv = new Map();
  serverHtml = "<p>server</p>";
  saveFails = null;
  saves = [];
  standin.handle("kv_get", (a) => kv.get((a as { key: string }).key) ?? null);
  standin.handle("kv_set", (a) => {
    const { key, value } = a as { key: string; value: string };
    kv.set(key, value);
    return null;
  });
  standin.handle("meeting_get", () => ({ notes_html: serverHtml }));
  standin.handle("meeting_save_notes", (a) => {
    if (saveFails) throw new Error(saveFails);
    saves.push((a as { html: string }).html);
    serverHtml = (a as { html: string }).html;
    return null;
  });
});
afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
});

function saver(id = "m1") {
  const seen: { text: string[]; status: SaveStatus[] } = { text: [], status: [] };
  const s = new NotesSaver(id, { onText: (t) => seen.text.push(t), onStatus: (st) => seen.status.push(st) });
  return { s, seen };
}

const local = (id = "m1") => {
  const v = kv.get(localKey(id));
  return v ? JSON.parse(v) : null;
};

describe("notes saving", () => {
  test("text typed while saves are refused stays local and is saved once the backend answers", async () => {
    const { s, seen } = saver();
    await s.load();
    expect(seen.text).toEqual(["<p>server</p>"]);
    saveFails = "Can't reach Vory. Check the connection.";
    s.change("<p>typed</p>");
    await vi.advanceTimersByTimeAsync(1300);
    expect(local()).toMatchObject({ html: "<p>typed</p>", blind: false });
    expect(saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000 + 2000);
    expect(saves).toEqual([]);
    saveFails = null;
    await vi.advanceTimersByTimeAsync(4000);
    expect(saves).toEqual(["<p>typed</p>"]);
    expect(local()).toBeNull();
    expect(seen.status.at(-1)).toEqual({ kind: "saved" });
  });

  test("after five failed attempts the status says so and Retry saves", async () => {
    const { s, seen } = saver();
    await s.load();
    saveFails = "Server said no.";
    s.change("<p>x</p>");
    await vi.advanceTimersByTimeAsync(1200 + 1000 + 2000 + 4000 + 8000 + 16_000 + 60_000);
    expect(seen.status.at(-1)).toEqual({ kind: "failed", error: "Server said no." });
    expect(local()?.html).toBe("<p>x</p>");
    saveFails = null;
    s.retry();
    await vi.advanceTimersByTimeAsync(10);
    expect(saves).toEqual(["<p>x</p>"]);
  });

  test("notes typed offline go before the server's when the meeting reopens online", async () => {
    standin.handle("meeting_get", () => {
      throw new Error("Can't reach Vory. Check the connection.");
    });
    standin.fail("api_request", "Can't reach Vory. Check the connection.");
    saveFails = "Can't reach Vory. Check the connection.";
    const first = saver();
    void first.s.load();
    await vi.advanceTimersByTimeAsync(10);
    first.s.change("<p>offline</p>");
    first.s.close();
    await vi.advanceTimersByTimeAsync(10);
    expect(local()).toMatchObject({ html: "<p>offline</p>", blind: true });

    // the closed page's own retries never send the offline text alone over the server's notes
    saveFails = null;
    await vi.advanceTimersByTimeAsync(3000);
    expect(saves).toEqual([]);

    standin.handle("meeting_get", () => ({ notes_html: serverHtml }));
    const again = saver();
    await again.s.load();
    await vi.advanceTimersByTimeAsync(10);
    expect(again.seen.text.at(-1)).toBe("<p>offline</p><p>server</p>");
    expect(saves.at(-1)).toBe("<p>offline</p><p>server</p>");
    expect(saves.every((h) => h.includes("<p>server</p>"))).toBe(true);
  });

  test("a native side that cannot take the arguments gets the notes sent to the backend", async () => {
    const patched: unknown[] = [];
    standin.handle("api_request", (a) => {
      patched.push(a);
      return {};
    });
    saveFails = "missing required key html";
    const { s } = saver();
    await s.load();
    s.change("<p>p</p>");
    await vi.advanceTimersByTimeAsync(1300);
    expect(patched).toEqual([{ method: "PATCH", base: "api", path: "/api/v1/intelligence/meetings/m1/notes", body: { notes: "<p>p</p>" } }]);
  });
});
