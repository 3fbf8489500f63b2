// The strip page's geometry reports on the real program's reader: `set_strip_regions` goes to a real
// `vory --headless` (signed out, every service on a closed local port), not to the stand-in.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openPage, pageSuite, snapshotRecord, waitFor } from "./harness.mjs";
import { haveVory, offlineRelay } from "./relay.mjs";

const suite = pageSuite(before, after);

describe("the strip on the real argument reader", { skip: !haveVory() && "vory is not built" }, () => {
  const relay = offlineRelay(before, after);

  test("the regions and hot buttons the strip reports are taken by set_strip_regions", async () => {
    const answered = [];
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, {
      answers: { log: null, snapshot: snapshotRecord(), update_status: { state: "idle", version: "", deferred: false }, capture_capabilities: { screenshot: true, video: true }, strip_set_editing: null },
      kv: { "ui.onboarded": "true" },
      relay: {
        send: (cmd, args) =>
          relay.send(cmd, args).then(
            (ok) => (answered.push({ ok }), ok),
            (e) => (answered.push({ err: e.message }), Promise.reject(e)),
          ),
      },
      relayed: ["set_strip_regions"],
    });
    // The open strip shows its buttons, so both lists are sent.
    await p.emit("hover", true);
    await p.page.getByRole("button", { name: "Tasks" }).waitFor();
    await waitFor(async () => (await p.calls("set_strip_regions")).some((c) => c.args.buttons?.length > 0) && answered.length >= (await p.calls("set_strip_regions")).length, { timeout: 10_000 });
    assert.deepEqual(answered.filter((a) => a.err), []);
    assert.equal(answered.at(-1).ok.native_drag, false);
    const logged = (await p.calls("log")).map((c) => c.args.msg).filter((m) => m.includes("set_strip_regions"));
    assert.deepEqual(logged, []);
    await p.page.close();
  });
});
