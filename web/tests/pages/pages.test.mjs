import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { NOW, SHOTS as shots, openPage, pageSuite, snapshotRecord, waitFor, windowAnswers } from "./harness.mjs";

const suite = pageSuite(before, after);

const common = windowAnswers();

async function settle(p) {
  await p.page.waitForLoadState("networkidle");
  await p.page.waitForTimeout(150);
}

describe("every page loads cleanly under the policy", () => {
  for (const [name, check] of [
    ["index.html", (p) => p.page.getByRole("button", { name: "Open Vory" }).waitFor()],
    ["panel.html", (p) => p.page.getByRole("tablist", { name: "Views" }).waitFor()],
    ["cards.html", (p) => waitFor(async () => (await p.calls("cards_height")).length > 0)],
    ["capture.html", (p) => p.page.getByRole("menuitem", { name: "Screenshot area" }).waitFor()],
    ["select.html", (p) => waitFor(async () => (await p.calls("capture_select_done")).length > 0)],
    ["menu.html", (p) => waitFor(async () => (await p.calls("strip_menu_state")).length > 0)],
  ]) {
    test(name, async () => {
      const p = await openPage(suite.browser.context, `${suite.origin}/${name}`, { answers: common, kv: { "ui.onboarded": "true" } });
      await check(p);
      await settle(p);
      assert.deepEqual(p.problems, []);
      assert.deepEqual(await p.violations(), []);
      await p.page.close();
    });
  }

  test("the policy really is in force: a network fetch is refused", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, { answers: common });
    const outcome = await p.page.evaluate(() => fetch("http://192.0.2.1/").then(() => "fetched", () => "refused"));
    assert.equal(outcome, "refused");
    assert.ok((await p.violations()).some((v) => v.startsWith("connect-src")));
    await p.page.close();
  });

  test("the area-selection page gets its inline style through the nonce", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/select.html`, { answers: common });
    const bg = await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(0, 0, 0)");
    assert.deepEqual(await p.calls("capture_select_done").then((c) => c.map((x) => x.args)), [{ selection: null }]);
    await p.page.close();
  });
});

describe("strip", () => {
  test("reacts to snapshot events from the bridge", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, { answers: { ...common, snapshot: snapshotRecord({ auth: { status: "signed_out", user: null } }) } });
    await p.page.getByRole("button", { name: "Sign in" }).waitFor();

    const now = NOW;
    await p.emit("snapshot", snapshotRecord({ recording: { ...snapshotRecord().recording, state: "recording", session_id: "s1", title: "Design review", started_at_ms: now - 65_000, elapsed_ms: 60_000, running_since_ms: now - 5_000 } }));
    await p.page.getByRole("button", { name: "Stop and write notes" }).waitFor();
    assert.equal(await p.page.locator("[data-mode]").getAttribute("data-mode"), "recording");
    assert.equal(await p.page.getByRole("button", { name: "Sign in" }).count(), 0);
    assert.match(await p.page.getByLabel(/^Recording Design review, 01:0\d$/).textContent(), /^01:0\d$/);

    await p.page.getByRole("button", { name: "Stop and write notes" }).click();
    await waitFor(async () => (await p.calls("stop_recording")).length === 1);

    await p.emit("snapshot", snapshotRecord({ error: "Vory needs microphone access. Allow it in System Settings → Privacy & Security → Microphone." }));
    await p.page.getByRole("status").filter({ hasText: "Vory needs microphone access" }).waitFor();
    await p.page.getByRole("button", { name: "Dismiss" }).click();
    await waitFor(async () => (await p.page.getByText("Vory needs microphone access").count()) === 0);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a panel button invokes panel_show with its view; clicking it again on the open panel hides it", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, { answers: { ...common, panel_show: null, panel_hide: null } });
    await p.page.getByRole("button", { name: "Open Vory" }).waitFor();
    await p.emit("hover", true);
    const tasks = p.page.getByRole("button", { name: "Tasks" });
    await tasks.waitFor();
    await waitFor(async () => (await tasks.evaluate((el) => getComputedStyle(el).opacity)) === "1");
    await tasks.click();
    await waitFor(async () => (await p.calls("panel_show")).length === 1);
    assert.deepEqual((await p.calls("panel_show"))[0].args, { view: "tasks" });

    await p.emit("panel:state", { open: true, view: "tasks" });
    await tasks.click();
    await waitFor(async () => (await p.calls("panel_hide")).length === 1);

    await p.emit("panel:state", { open: true, view: "tasks" });
    await p.page.getByRole("button", { name: "Search" }).click();
    await waitFor(async () => (await p.calls("panel_show")).length === 2);
    assert.deepEqual((await p.calls("panel_show"))[1].args, { view: "search" });

    const regions = await p.calls("set_strip_regions");
    const last = regions[regions.length - 1].args;
    assert.deepEqual(last.regions[0].y, 86);
    assert.ok(last.buttons.some((b) => b.id === "tasks" && b.w > 0));
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("screenshot of the open strip", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, {
      answers: { ...common, update_status: { state: "ready", version: "5.3.3", deferred: false } },
    });
    await p.emit("hover", true);
    await p.page.getByRole("button", { name: "Tasks" }).waitFor();
    await p.page.getByText("Vory 5.3.3 is ready").waitFor();
    await p.page.waitForTimeout(450);
    await p.page.screenshot({ path: join(shots, "strip.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("settings and stored marks as the native side keeps them", () => {
  const settingsView = (prefs) => ({ prefs, locks: {}, managed: false, screen_context: false, version: "5.3.2", os: "windows" });

  test("the strip reads the preferred engine from the settings view when dictation keeps failing", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/index.html`, {
      answers: { ...common, prefs_get: settingsView({ dictation_engine: "online", dictation_language: "en" }), speech_catalog: { model: { state: "ready" } } },
      kv: { "ui.dictation.fails": JSON.stringify({ engine: "online", count: 2, since: NOW - 60_000 }) },
    });
    await p.page.getByRole("button", { name: "Open Vory" }).waitFor();
    await waitFor(async () => (await p.calls("snapshot")).length > 0);
    const failed = snapshotRecord();
    failed.dictation = { ...failed.dictation, last_outcome: "error", last_text: "" };
    await p.emit("snapshot", failed);
    await p.page.getByRole("status").filter({ hasText: "Dictation keeps failing. Try the on-device model?" }).waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("an onboarding mark that the store restored opens the views, not the welcome flow", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers: common, kv: { "ui.onboarded": "1" }, viewport: { width: 480, height: 640 } });
    await p.page.getByRole("tablist", { name: "Views" }).waitFor();
    await settle(p);
    assert.equal(await p.page.getByRole("heading", { name: "You’re signed in" }).count(), 0);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("panel", () => {
  test("a new user gets the welcome flow; the views come after it", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: { ...common, snapshot: snapshotRecord({ auth: { status: "signed_out", user: null } }), sign_in: null, handoff_status: { loopback: true } },
      viewport: { width: 480, height: 640 },
    });
    await p.page.getByRole("heading", { name: "Sign in to Vory" }).waitFor();
    await p.page.getByRole("button", { name: "Sign in" }).click();
    await p.page.getByRole("button", { name: "Waiting for the browser" }).waitFor();
    await waitFor(async () => (await p.calls("handoff_status")).length > 0);
    assert.equal((await p.calls("sign_in")).length, 1);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("a view switch logs its time to the painted frame; opening the view already shown logs nothing", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers: { ...common, meetings_list: [] }, kv: { "ui.onboarded": "true" }, viewport: { width: 480, height: 640 } });
    await p.page.getByRole("tablist", { name: "Views" }).waitFor();
    const switches = async () => (await p.calls("log")).map((c) => c.args.msg).filter((m) => m.startsWith("view switch"));
    await p.page.getByRole("tab", { name: "Notes" }).click();
    await waitFor(async () => (await switches()).length === 1);
    assert.match((await switches())[0], /^view switch to notes: \d+\.\d ms to the painted frame$/);
    await p.emit("panel:view", "notes");
    await p.page.getByRole("tab", { name: "Ask", exact: true }).click();
    await waitFor(async () => (await switches()).length === 2);
    assert.match((await switches())[1], /^view switch to ask: /);
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("pending what's-new screens are shown once and the version is stored as seen", async () => {
    const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
      answers: { ...common, panel_hide: null },
      kv: { "ui.onboarded": "true", "ui.whats_new_pending": "5.0.0" },
      viewport: { width: 480, height: 640 },
    });
    await p.page.getByRole("tablist", { name: "Views" }).waitFor();
    await p.emit("panel:view", "welcome");
    await p.page.getByRole("heading", { name: "Strip menu" }).waitFor();
    for (const next of ["Pulse", "History heatmap", "Tasks board"]) {
      await p.page.getByRole("button", { name: "Next" }).click();
      await p.page.getByRole("heading", { name: next }).waitFor();
    }
    await p.page.getByRole("button", { name: "Done" }).click();
    await waitFor(async () => (await p.calls("panel_hide")).length === 1);
    const sets = (await p.calls("kv_set")).map((c) => c.args);
    assert.deepEqual(sets.find((a) => a.key === "ui.whats_new_pending"), { key: "ui.whats_new_pending", value: "" });
    assert.deepEqual(sets.find((a) => a.key === "ui.whats_new_seen"), { key: "ui.whats_new_seen", value: "5.0.0" });
    await p.page.getByRole("tablist", { name: "Views" }).waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});
