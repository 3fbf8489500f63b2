// The Ask view on the real native commands: `vory --headless`, signed in through its keyring, asks a
// stand-in chat service on 127.0.0.1, and its `ask:event`s come back to the page through the relay.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { createServer } from "node:http";
import { join } from "node:path";
import { SHOTS as shots, openPage, pageSuite, panelAnswers, waitFor } from "./harness.mjs";
import { haveKeyring, haveVory, startRelay } from "./relay.mjs";

const suite = pageSuite(before, after);
const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;

// The backend and chat service in one: sign-in, uploads and a scripted answer stream.
function startBackend() {
  const seen = { uploads: [], streams: [] };
  let script = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      const path = req.url.split("?")[0];
      if (req.method === "GET" && path === "/api/v1/auth/session") {
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ data: { id: "u-1", email: "ada@example.com", name: "Ada" } }));
      }
      if (req.method === "POST" && path === "/api/v1/files/upload") {
        seen.uploads.push(body.toString("latin1"));
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ file_id: `file-${seen.uploads.length}` }));
      }
      if (req.method === "POST" && path === "/api/v1/chat/stream") {
        seen.streams.push(JSON.parse(body.toString("utf8")));
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        for (const step of script) {
          if (typeof step === "number") await new Promise((r) => setTimeout(r, step));
          else if (step === "hold") return req.socket.once("close", () => (seen.closed = (seen.closed ?? 0) + 1));
          else res.write(step);
        }
        return res.end();
      }
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end("{}");
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        seen,
        script: (s) => (script = s),
        close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
      }),
    ),
  );
}

const ASK_COMMANDS = ["ask_send", "ask_cancel", "ask_approve", "attach_bytes", "attach_upload", "attach_forget"];

describe("Ask through the relay to vory --headless", { skip: (!haveVory() && "vory is not built") || (!haveKeyring() && "no keyring tools") }, () => {
  let backend;
  let relay;
  before(async () => {
    backend = await startBackend();
    relay = startRelay({ backend: backend.origin, token: "tok-relay" });
    await waitFor(async () => (await relay.send("snapshot").catch(() => null))?.auth?.status === "signed_in", { timeout: 20_000, step: 200 });
  });
  after(async () => {
    await relay?.close();
    await backend?.close();
  });

  const openAsk = async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: panelAnswers({ panel_set_size: "expanded", ask_top_apps: [], ask_context: null, prefs_get: { prefs: { ask_sees_screen: false }, locks: {} } }),
      kv: { "ui.onboarded": "1" },
      viewport: { width: 480, height: 640 },
      relay,
      relayed: ASK_COMMANDS,
      relayedEvents: ["ask:event", "ask:ready"],
    });
    await p.page.getByRole("textbox", { name: "Question" }).waitFor();
    return p;
  };

  test("a pasted PNG uploads once and the streamed answer comes back through the program", async () => {
    backend.script([sse({ type: "meta", thread_id: "th-9" }), sse({ type: "text", text: "It is a black " }), 30, sse({ type: "text", text: "rectangle." })]);
    const p = await openAsk();
    const box = p.page.getByRole("textbox", { name: "Question" });
    await box.focus();
    await p.page.evaluate(async () => {
      const c = document.createElement("canvas");
      c.width = 40;
      c.height = 20;
      c.getContext("2d").fillRect(0, 0, 40, 20);
      const blob = await new Promise((r) => c.toBlob(r, "image/png"));
      const dt = new DataTransfer();
      dt.items.add(new File([blob], "shot.png", { type: "image/png" }));
      document.querySelector('textarea[aria-label="Question"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await p.page.locator('[data-chip="ready"]').waitFor({ timeout: 10_000 });
    assert.equal(backend.seen.uploads.length, 1);
    assert.match(backend.seen.uploads[0], /filename="shot\.png"/);

    await box.fill("What is in this picture?");
    await box.press("Enter");
    await p.page.getByText("It is a black rectangle.").waitFor({ timeout: 10_000 });
    const turn = p.page.locator("[data-turn]").last();
    await waitFor(async () => (await turn.getAttribute("data-status")) === "done", { timeout: 10_000 });
    await turn.getByText("shot.png").waitFor();
    assert.equal(backend.seen.streams.length, 1);
    assert.equal(backend.seen.streams[0].message, "What is in this picture?");
    assert.deepEqual(backend.seen.streams[0].file_ids, ["file-1"]);
    // The question reuses the upload of the chip instead of sending the picture again.
    assert.equal(backend.seen.uploads.length, 1);
    await p.page.screenshot({ path: join(shots, "ask-relay.png") });
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("Stop ends a held stream at the program", async () => {
    backend.script([sse({ type: "text", text: "Thinking about it" }), "hold"]);
    const p = await openAsk();
    const box = p.page.getByRole("textbox", { name: "Question" });
    await box.fill("A long one");
    await box.press("Enter");
    await p.page.getByText("Thinking about it").waitFor({ timeout: 10_000 });
    await p.page.getByRole("button", { name: "Stop answering" }).click();
    await waitFor(() => backend.seen.closed === 1, { timeout: 10_000 });
    assert.equal((await p.calls("ask_cancel")).length, 1);
    await p.page.close();
  });
});
