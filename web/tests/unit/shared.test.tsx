// @vitest-environment jsdom
import { renderToStaticMarkup } from "react-dom/server";
import { beforeEach, describe, expect, test } from "vitest";
import { createStandin, type Standin } from "../../src/bridge/standin";
import { apiRequest, buildQuery, kvGet, kvKey, kvSet } from "../../src/lib/api";
import { handleDictationText } from "../../src/lib/dictation";
import { errorKind, errorText } from "../../src/lib/errors";
import { letterOf, resolveMark } from "../../src/lib/marks";
import { Markdown } from "../../src/lib/markdown";
import { cardEntryKey, notesEntry, pendingRecord } from "../../src/whatsnew/notes";

let standin: Standin;
beforeEach(() => {
  standin = createStandin();
  window.__VORY__ = standin.transport;
});

describe("bridge", () => {
  test("apiRequest drops empty query values and sends body null when absent", async () => {
    standin.answer("api_request", { ok: true });
    await apiRequest("/api/v1/tasks", { query: { q: "", limit: 10, cursor: null } });
    await apiRequest("/api/v1/tasks", { query: { q: "", x: undefined } });
    await apiRequest("/api/v1/chat/bug-report", { method: "POST", base: "chat", body: { a: 1 } });
    expect(standin.calls.map((c) => c.args)).toEqual([
      { method: "GET", base: "api", path: "/api/v1/tasks?limit=10", body: null },
      { method: "GET", base: "api", path: "/api/v1/tasks", body: null },
      { method: "POST", base: "chat", path: "/api/v1/chat/bug-report", body: { a: 1 } },
    ]);
    expect(buildQuery({ a: "x y", b: true })).toBe("?a=x+y&b=true");
  });

  test("the stand-in refuses unknown commands and argument keys, like the dispatcher", async () => {
    await expect(standin.transport.invoke("no_such_command", {})).rejects.toThrow("unknown command");
    standin.answer("kv_get", null);
    await expect(standin.transport.invoke("kv_get", { key: "k", extra: 1 })).rejects.toThrow("does not take extra");
    await expect(standin.transport.invoke("snapshot", {})).rejects.toThrow("isn't running");
  });

  test("key-value functions never throw and round-trip JSON", async () => {
    const store = new Map<string, string>();
    standin.handle("kv_get", (a) => store.get((a as { key: string }).key) ?? null);
    standin.handle("kv_set", (a) => void store.set((a as { key: string }).key, (a as { value: string }).value));
    await kvSet("ui.strip.buttons", ["ask"]);
    expect(store.get("ui.strip.buttons")).toBe('["ask"]');
    expect(await kvGet("ui.strip.buttons")).toEqual(["ask"]);
    store.set("ui.bad", "{not json");
    expect(await kvGet("ui.bad")).toBeNull();
    standin.fail("kv_get", "boom");
    expect(await kvGet("ui.strip.buttons")).toBeNull();
    standin.fail("kv_set", "boom");
    await expect(kvSet("x", 1)).resolves.toBeUndefined();
  });

  test.each([
    ["a/b c", "ui.x.a_b_c"],
    ["ok.id_-1", "ui.x.ok.id_-1"],
    ["x".repeat(200), `ui.x.${"x".repeat(123)}`],
    // The store refuses a key with any character beyond ASCII.
    ["Café Ωmega ٣😀", "ui.x.Caf___mega___"],
    ["é".repeat(200), `ui.x.${"_".repeat(123)}`],
  ])("key(%s)", (id, want) => {
    expect(kvKey("ui.x", id)).toBe(want);
    expect(new TextEncoder().encode(kvKey("ui.x", id)).length).toBeLessThanOrEqual(128);
  });
});

describe("errors", () => {
  test.each([
    [new Error("Error: Sign in to Vory first."), "Sign in to Vory first.", "signed_out"],
    ["Your sign-in expired. Sign in again.", "Your sign-in expired. Sign in again.", "signed_out"],
    ["Not connected. Connect it in Vory on the web.", "Not connected. Connect it in Vory on the web.", "not_connected"],
    ["Can't reach Vory. Check the connection.", "Can't reach Vory. Check the connection.", "offline"],
    ["", "Vory couldn’t do that. Try again.", "error"],
    [null, "Vory couldn’t do that. Try again.", "error"],
  ])("%s", (err, text, kind) => {
    expect(errorText(err)).toBe(text);
    expect(errorKind(errorText(err))).toBe(kind);
  });
});

describe("marks", () => {
  test.each([
    ["gmail web domain", "https://mail.google.com/mail/u/0", null, "gmail"],
    ["subdomain falls back", "eu.zoom.us", null, "zoom"],
    ["google docs yields to an unknown name", "docs.google.com", "Google Docs", null],
    ["plain google", "google.com", null, "google"],
    ["name alone", null, "VS Code", "vscode"],
    ["unknown", "example.org", "Acme", null],
  ])("%s", (_, domain, name, id) => expect(resolveMark(domain, name)?.id ?? null).toBe(id));
  test.each([
    ["www.example.org", null, "E"],
    ["app.linear.app", null, "L"],
    [null, null, "·"],
  ])("letter tile of %s", (domain, name, want) => expect(letterOf(domain, name)).toBe(want));
});

describe("release notes", () => {
  test.each([
    ["5.3.1|5.3.2", "5.3.2", 7],
    ["5.0.0", "5.0.0", 4],
    ["5.3.0|5.3.2", "5.3.2", 4],
  ])("pending %s", (text, version, screens) => {
    const r = pendingRecord(text);
    expect(r?.version).toBe(version);
    expect(r?.items.length).toBe(screens);
  });
  test("unknown or unusable entries give nothing", () => {
    expect(pendingRecord("9.9.9|5.3.2")).toBeNull();
    expect(notesEntry("x", { x: { screens: [[{ title: "no demo" }], []] } })).toBeNull();
    expect(notesEntry("x", { x: { screens: [[{ demo: "d", title: "t" }]] } })?.title).toBe("New in Vory");
    expect(notesEntry("__proto__")).toBeNull();
  });
  test("card ids carry the entry key", () => {
    expect(cardEntryKey("whats-new::5.0.0::1700000000000")).toBe("5.0.0");
    expect(notesEntry("5.0.0")?.pages.map((p) => p.length)).toEqual([2, 2]);
  });
});

describe("untrusted text", () => {
  test("markdown never passes HTML through", () => {
    const html = renderToStaticMarkup(
      <Markdown text={'**Notes** are <img src=x onerror="alert(1)"> ready\n\n<script>alert(2)</script>\n\n[go](javascript:alert(3)) [site](https://example.com)'} />,
    );
    expect(html).not.toMatch(/<img|<script|href="javascript/i);
    expect(html).toContain("&lt;img");
    expect(html).toContain("<strong>Notes</strong>");
    expect(html).not.toContain("href");
  });
});

describe("dictation text", () => {
  const setup = (markup: string) => {
    document.body.innerHTML = markup;
    const el = document.body.firstElementChild as HTMLElement;
    el.focus();
    return el;
  };

  test("goes into a focused text field at the selection and announces the change", () => {
    const input = setup('<input type="text" value="hello world">') as HTMLInputElement;
    input.setSelectionRange(6, 6);
    let events = 0;
    input.addEventListener("input", () => events++);
    expect(handleDictationText(document, { text: "big " })).toBe(true);
    expect(input.value).toBe("hello big world");
    expect(input.selectionStart).toBe(10);
    expect(events).toBe(1);
  });

  test.each([
    ["read-only text area", "<textarea readonly></textarea>"],
    ["checkbox", '<input type="checkbox">'],
    ["disabled input", "<input disabled>"],
    ["nothing focused", "<div></div>"],
  ])("is refused by a %s", (_, markup) => {
    setup(markup);
    expect(handleDictationText(document, { text: "hi" })).toBe(false);
  });

  test("an empty text or an unfocused page does nothing", () => {
    setup("<input>");
    expect(handleDictationText(document, { text: "" })).toBeNull();
    const unfocused = { hasFocus: () => false } as unknown as Document;
    expect(handleDictationText(unfocused, { text: "x" })).toBeNull();
  });
});
