// Settings: the Account section with its connected apps, the Connections rows, the welcome tour under Updates,
// and the search hints that lead to Settings.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { SHOTS as shots, openPage, pageSuite, panelAnswers, waitFor } from "./harness.mjs";
import { haveVory, offlineRelay } from "./relay.mjs";

const suite = pageSuite(before, after);

const PREFS = { dictation_enabled: true, clipboard_history: true, folders: [], screen_activity: false, screen_activity_excluded: [] };
const common = panelAnswers({
  favicon: null,
  prefs_get: { prefs: PREFS, locks: {}, managed: false, view: { version: "5.3.2", screen_context: false } },
  autostart_status: false,
  update_status: { state: "up_to_date", version: "", deferred: false },
  connect_app: { auth_url: "https://auth.example/notion" },
  open_link: null,
  open_web: null,
  panel_show: null,
});

const CATALOGUE = [
  { slug: "slack", name: "Slack" },
  { slug: "notion", name: "Notion" },
  ...Array.from({ length: 18 }, (_, i) => ({ slug: `tool${i}`, name: `Tool ${i}` })),
];

// The integration endpoints the connected-apps list reads, each answering or failing as the test sets it.
function appsBackend({ status, mail = { google: { connected: true } }, fail = {} } = {}) {
  const requests = [];
  const handler = async ({ method, path, body }) => {
    requests.push({ method, path, body });
    const [bare, query = ""] = path.split("?");
    const failing = fail[bare];
    if (failing?.length) throw new Error(failing.shift());
    if (bare === "/api/v1/integrations/composio/status") return status;
    if (bare === "/api/v1/integrations/composio/catalog") return { items: CATALOGUE };
    if (bare === "/api/v1/integrations/email/status") return mail;
    if (bare === "/api/v1/integrations/composio/toolkits") {
      const q = new URLSearchParams(query).get("q") ?? "";
      const hits = q ? [{ slug: "hubspot", name: "HubSpot" }, { slug: "slack", name: "Slack" }] : CATALOGUE;
      return { items: hits };
    }
    if (method === "POST" && bare.endsWith("/disconnect")) {
      const id = bare.split("/").at(-2);
      if (status?.connections) status.connections = status.connections.filter((c) => c.id !== id);
      return {};
    }
    return method === "GET" ? [] : {};
  };
  return { requests, handler, fail };
}

const open = async (opts = {}) => {
  const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { kv: { "ui.onboarded": "1" }, viewport: { width: 760, height: 720 }, ...opts, answers: { ...common, ...(opts.answers ?? {}) } });
  p.page.setDefaultTimeout(10_000);
  return p;
};
const goTo = (p, view, params = {}) => p.emit("panel:view", { view, ...params });

describe("connected apps in Account", () => {
  test("disconnect asks first, a mail app finishes on the web, a failure says so, a lapsed app reconnects, and Add app searches the catalogue", async () => {
    const b = appsBackend({ status: { enabled: true, connections: [{ toolkit: "slack", id: "conn-1" }, { toolkit: "notion", id: "conn-2" }], needs_reconnect: ["notion"] } });
    const p = await open({ backend: b.handler });
    await goTo(p, "settings", { section: "account" });
    const apps = p.page.getByRole("region", { name: "Connected apps" });
    const rowOf = (name) => apps.locator("[data-row]").filter({ hasText: name });
    await rowOf("Slack").waitFor();
    const rows = await apps.locator("[data-row]").allInnerTexts();
    assert.deepEqual(rows.map((t) => ["Gmail", "Slack", "Notion"].find((n) => t.includes(n))), ["Gmail", "Slack", "Notion"]);

    await rowOf("Slack").getByRole("button", { name: "Disconnect Slack" }).click();
    await rowOf("Slack").getByText("Disconnect Slack?").waitFor();
    await rowOf("Slack").getByRole("button", { name: "Cancel" }).click();
    assert.equal(b.requests.filter((r) => r.path.endsWith("/disconnect")).length, 0);
    await rowOf("Slack").getByRole("button", { name: "Disconnect Slack" }).click();
    await rowOf("Slack").getByRole("button", { name: "Disconnect", exact: true }).click();
    await waitFor(async () => (await rowOf("Slack").count()) === 0);
    assert.deepEqual(b.requests.find((r) => r.path.endsWith("/disconnect")), { method: "POST", path: "/api/v1/integrations/composio/conn-1/disconnect", body: {} });

    await rowOf("Gmail").getByRole("button", { name: "Disconnect Gmail" }).click();
    await rowOf("Gmail").getByRole("button", { name: "Disconnect", exact: true }).click();
    await apps.getByText("Opened Vory on the web to finish disconnecting.").waitFor();
    assert.deepEqual((await p.calls("open_web")).at(-1).args, { path: "/integrations" });

    b.fail["/api/v1/integrations/composio/conn-2/disconnect"] = ["The service is down."];
    await rowOf("Notion").getByRole("button", { name: "Disconnect Notion" }).click();
    await rowOf("Notion").getByRole("button", { name: "Disconnect", exact: true }).click();
    await apps.getByText("Could not disconnect Notion. The service is down.").waitFor();
    assert.equal(await rowOf("Notion").count(), 1);

    await rowOf("Notion").getByText("Needs reconnecting").waitFor();
    await rowOf("Notion").getByRole("button", { name: "Reconnect" }).click();
    await apps.getByText("Finish in your browser, then come back here.").waitFor();
    assert.deepEqual((await p.calls("connect_app"))[0].args, { app: "composio", toolkit: "notion" });
    assert.deepEqual((await p.calls("open_link"))[0].args, { url: "https://auth.example/notion" });

    await apps.getByRole("button", { name: "Add app" }).click();
    await apps.getByText("Searching…").waitFor();
    const adds = apps.getByRole("list", { name: "Apps to add" });
    await adds.waitFor();
    // Twelve without a query, less Notion, which is still connected.
    assert.equal(await adds.getByRole("listitem").count(), 11);
    assert.match(b.requests.find((r) => r.path.startsWith("/api/v1/integrations/composio/toolkits")).path, /limit=12/);
    await apps.getByRole("searchbox", { name: "Search apps" }).fill("hub");
    await adds.getByRole("button", { name: "Connect HubSpot" }).waitFor();
    assert.match(b.requests.filter((r) => r.path.startsWith("/api/v1/integrations/composio/toolkits")).at(-1).path, /q=hub&limit=40/);
    await adds.getByRole("button", { name: "Connect HubSpot" }).click();
    await waitFor(async () => (await p.calls("connect_app")).length === 2);
    assert.deepEqual((await p.calls("connect_app"))[1].args, { app: "composio", toolkit: "hubspot" });
    await p.page.screenshot({ path: join(shots, "settings-account-apps.png") });
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });

  test("the list's states: none yet, not available, signed out, and a failure that a retry mends", async () => {
    // Failures last until a test clears them: Ask, the first view, reads the same list as the page opens.
    const always = (msg) => Array(50).fill(msg);
    const expired = always("Your sign-in expired. Sign in again.");
    for (const [setup, line] of [
      [{ status: { enabled: true, connections: [] }, mail: {} }, "No apps connected yet."],
      [{ status: { enabled: false }, mail: {} }, "Connected apps aren’t available for this account."],
      [{ fail: { "/api/v1/integrations/composio/status": expired, "/api/v1/integrations/composio/catalog": [...expired], "/api/v1/integrations/email/status": [...expired] } }, "Sign in again to see connected apps."],
    ]) {
      const p = await open({ backend: appsBackend(setup).handler });
      await goTo(p, "settings", { section: "account" });
      await p.page.getByRole("region", { name: "Connected apps" }).getByText(line).waitFor();
      await p.page.close();
    }

    const b = appsBackend({ status: { enabled: true, connections: [{ toolkit: "slack", id: "conn-1" }] }, fail: { "/api/v1/integrations/composio/status": always("The integrations service is restarting.") } });
    const p = await open({ backend: b.handler });
    await goTo(p, "settings", { section: "account" });
    const apps = p.page.getByRole("region", { name: "Connected apps" });
    await apps.getByText("Couldn’t load connected apps.").waitFor();
    b.fail["/api/v1/integrations/composio/status"].length = 0;
    await apps.getByRole("button", { name: "Retry" }).click();
    await apps.getByText("Slack").waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("connections", () => {
  test("catalogue rows tell connected apps and lapsed ones from the rest", async () => {
    const b = appsBackend({ status: { enabled: true, connections: [{ toolkit: "slack", id: "conn-1" }, { toolkit: "notion", id: "conn-2" }], needs_reconnect: ["notion"] } });
    const p = await open({ backend: b.handler });
    await goTo(p, "settings", { section: "connections" });
    await p.page.getByRole("searchbox", { name: "Search apps" }).fill("a");
    const rowOf = (name) => p.page.locator("[data-row]").filter({ hasText: name });
    await rowOf("HubSpot").getByRole("button", { name: "Connect" }).waitFor();
    await rowOf("Slack").getByText("Connected", { exact: true }).waitFor();
    assert.equal(await rowOf("Slack").getByRole("button").count(), 0);
    await p.page.close();
  });
});

describe("updates", () => {
  test("Welcome tour's Show again replays the welcome flow from its first step", async () => {
    const p = await open({ backend: appsBackend({ status: { enabled: true, connections: [] } }).handler, kv: { "ui.onboarded": "1", "ui.welcome_step": "3" } });
    await goTo(p, "settings", { section: "updates" });
    const row = p.page.locator("[data-row]").filter({ hasText: "Welcome tour" });
    await row.getByRole("button", { name: "Show again" }).click();
    await waitFor(async () => (await p.calls("panel_show")).length === 1);
    assert.deepEqual((await p.calls("panel_show"))[0].args, { view: "welcome" });
    const step = (await p.calls("kv_set")).filter((c) => c.args.key === "ui.welcome_step");
    assert.equal(step.at(-1).args.value, "0");
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("updates: a read-only install and a staging build", () => {
  test("a read-only file system asks for a move whose failure is told; a staging build previews what's new", async () => {
    const update_status = { state: "error", message: "could not write the update: Read-only file system (os error 30)", channel: "staging", deferred: false };
    const p = await open({
      answers: { update_status, app_placement: { translocated: false, in_applications: true, original_path: null } },
      failures: { move_to_applications: "Not on this system." },
      backend: appsBackend({ status: { enabled: true, connections: [] } }).handler,
    });
    await goTo(p, "settings", { section: "updates" });
    await p.page.getByText("Vory is running from the disk image or Downloads. Move it to Applications so updates can install.").waitFor();
    await p.page.getByText("The last update check failed").waitFor();
    await p.page.getByText("could not write the update: Read-only file system (os error 30)").waitFor();
    await p.page.getByRole("button", { name: "Move to Applications" }).click();
    await p.page.getByText("Could not move Vory. Not on this system.").waitFor();
    const row = p.page.locator("[data-row]").filter({ hasText: "Preview what’s new" });
    await row.getByRole("button", { name: "Preview" }).waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("search with no results", () => {
  test("hints at the sources that are off, and a hint opens the clipboard section of Settings", async () => {
    const answers = { prefs_get: { prefs: { ...PREFS, clipboard_history: false, folders: [] }, locks: {} }, clips: [], dictations: [], clip_ocr_all: {}, search_activity_status: { available: false, days: 0 }, search: [], search_files: [], search_activity: [], meetings_list: [], calc: null };
    const p = await open({ answers, backend: appsBackend({ status: { enabled: true, connections: [] } }).handler });
    await goTo(p, "search");
    await p.page.getByRole("searchbox", { name: "Search" }).fill("quarterly plan");
    await p.page.getByText("I couldn’t find that.").waitFor();
    const folders = p.page.getByRole("button", { name: "No folders chosen Choose folders in Settings to include your files" });
    await p.page.getByRole("button", { name: "Clipboard history is off Turn it on in Settings to include what you copy" }).waitFor();
    await folders.click();
    await p.page.getByRole("region", { name: "Clipboard" }).getByRole("button", { name: "Add folder…" }).waitFor();
    assert.deepEqual(p.problems, []);
    await p.page.close();
  });
});

describe("the speech region on vory --headless", { skip: !haveVory() && "vory is not built" }, () => {
  const relay = offlineRelay(before, after);

  test("choosing India keeps India chosen, under the name the program reports back", async () => {
    const p = await open({ relay, relayed: ["speech_catalog", "speech_region_set"], backend: appsBackend({ status: { enabled: true, connections: [] } }).handler });
    await goTo(p, "settings", { section: "speech" });
    const region = p.page.getByRole("group", { name: "Region" });
    await region.getByRole("radio", { name: "India" }).click();
    await waitFor(async () => (await p.calls("speech_catalog")).length >= 2 && (await region.getByRole("radio", { name: "India" }).isChecked()), { timeout: 8_000 });
    assert.equal((await p.calls("speech_region_set")).at(-1).args.region, "india");
    await region.getByRole("radio", { name: /^Automatic/ }).click();
    await waitFor(async () => await region.getByRole("radio", { name: /^Automatic/ }).isChecked(), { timeout: 8_000 });
    await p.page.close();
  });

  test("a refused region change keeps the old choice and says why", async () => {
    const p = await open({ relay, relayed: ["speech_catalog"], failures: { speech_region_set: "The settings file is read-only." }, backend: appsBackend({ status: { enabled: true, connections: [] } }).handler });
    await goTo(p, "settings", { section: "speech" });
    const region = p.page.getByRole("group", { name: "Region" });
    await region.getByRole("radio", { name: /^Automatic/ }).waitFor();
    assert.ok(await region.getByRole("radio", { name: /^Automatic/ }).isChecked());
    await region.getByRole("radio", { name: "Europe" }).click();
    await region.getByText("That change was not saved. The settings file is read-only.").waitFor();
    assert.ok(await region.getByRole("radio", { name: /^Automatic/ }).isChecked());
    assert.equal(await region.getByRole("radio", { name: "Europe" }).isChecked(), false);
    await p.page.close();
  });
});
