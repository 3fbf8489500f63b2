import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openPage, pageSuite, panelAnswers, snapshotRecord, waitFor } from "./harness.mjs";

// Every text-bearing box the user can see keeps its text inside it: no label cut by its box, no one-line
// control wrapped onto a second line. Text cut on purpose (an ellipsis or a line clamp) carries its whole
// text as a title, so it can still be read on hover.
function overflowing() {
  const TEXT = "button, a, label, [role=tab], [role=menuitem], [role=option], h1, h2, h3, h4, p, li, input, select, textarea, dt, dd, th, td, span";
  const out = [];
  for (const el of document.querySelectorAll(TEXT)) {
    const style = getComputedStyle(el);
    if (style.display === "inline" || style.display === "contents" || style.visibility === "hidden") continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    // Scrolling lists and editors hold more than they show by design.
    if (["auto", "scroll"].includes(style.overflowY) || ["auto", "scroll"].includes(style.overflowX)) continue;
    if (el.tagName === "TEXTAREA") continue;
    const text = (el.tagName === "INPUT" ? el.value || el.placeholder : el.tagName === "SELECT" ? el.selectedOptions[0]?.textContent : el.textContent)?.trim();
    if (!text) continue;
    // A box pushed past the edge of what clips it is cut as surely as text past its own edge.
    for (let up = el.parentElement; up; up = up.parentElement) {
      const s = getComputedStyle(up);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const c = up.getBoundingClientRect();
      if (r.right > c.right + 1 || r.left < c.left - 1 || (s.overflowY === "hidden" && (r.bottom > c.bottom + 1 || r.top < c.top - 1)))
        out.push(`${el.tagName.toLowerCase()} “${text.slice(0, 60)}” at ${Math.round(r.left)}-${Math.round(r.right)} outside ${Math.round(c.left)}-${Math.round(c.right)}`);
      break;
    }
    const wide = el.scrollWidth > el.clientWidth + 1;
    const tall = el.scrollHeight > el.clientHeight + 1;
    if (!wide && !tall) continue;
    const cut = style.textOverflow === "ellipsis" || style.webkitLineClamp !== "none";
    if (cut && el.closest("[title]")) continue;
    out.push(`${el.tagName.toLowerCase()} “${text.slice(0, 60)}” ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
  }
  return out;
}

const VIEWS = ["ask", "mail", "calendar", "tasks", "notes", "activity", "search", "settings"];
// The panel window at each size: the card and the 24-pixel margin around it.
const SIZES = { compact: { width: 488, height: 628 }, expanded: { width: 948, height: 728 } };

const answers = panelAnswers({
  capture_capabilities: { screenshot: true, video: false },
  ask_top_apps: ["Slack", "GitHub"],
  ask_context: { app: "Chrome", site: "github.com", title: "Pull request #12", kind: "browser" },
  prefs_get: { prefs: { ask_sees_screen: true }, locks: {} },
  meetings_list: [],
  meeting_folders: [{ id: "f1", name: "Customer calls", meeting_count: 3 }],
  drafts_list: [],
});

for (const scale of [1, 2]) {
  describe(`text fits its box at scale ${scale}`, () => {
    const suite = pageSuite(before, after, { deviceScaleFactor: scale });

    for (const [size, viewport] of Object.entries(SIZES)) {
      test(`every panel view, ${size}`, async () => {
        const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers: { ...answers, panel_size: size }, kv: { "ui.onboarded": "1" }, viewport });
        await p.page.getByRole("tablist", { name: "Views" }).waitFor();
        const found = {};
        for (const view of VIEWS) {
          await p.emit("panel:view", view);
          await p.page.locator(`[data-view="${view}"]`).first().waitFor();
          // Loading placeholders give way to what the stand-in answered before the boxes are measured.
          await waitFor(async () => (await p.page.locator("[data-skeleton]").count()) === 0).catch(() => {});
          const bad = await p.page.evaluate(overflowing);
          if (bad.length) found[view] = bad;
        }
        assert.deepEqual(found, {});
        await p.page.close();
      });
    }

    test("the current view's tab is marked, Settings included", async () => {
      const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, { answers, kv: { "ui.onboarded": "1" }, viewport: SIZES.compact });
      await p.page.getByRole("tablist", { name: "Views" }).waitFor();
      const unmarked = [];
      for (const view of VIEWS) {
        await p.emit("panel:view", view);
        await p.page.locator(`[data-view="${view}"]`).first().waitFor();
        const marks = await p.page.evaluate(() => {
          const controls = [...document.querySelectorAll("[data-views] [role=tab]"), document.querySelector("button[aria-label^='Settings']")];
          return controls.map((el) => ({ current: el.getAttribute("aria-selected") === "true" || el.getAttribute("aria-pressed") === "true", fill: getComputedStyle(el).backgroundColor }));
        });
        const current = marks.filter((m) => m.current);
        const plain = new Set(marks.filter((m) => !m.current).map((m) => m.fill));
        if (current.length !== 1 || plain.has(current[0].fill)) unmarked.push(view);
      }
      assert.deepEqual(unmarked, []);
      await p.page.close();
    });

    test("the welcome steps, compact", async () => {
      const p = await openPage(suite.browser.context, `${suite.origin}/panel.html`, {
        answers: { ...answers, snapshot: snapshotRecord({ calendar: { connected: null, providers: [] } }) },
        kv: { "ui.onboarded": "1" },
        viewport: SIZES.compact,
      });
      await p.page.getByRole("tablist", { name: "Views" }).waitFor();
      await p.emit("panel:view", "welcome");
      await p.page.getByRole("heading", { name: "You’re signed in" }).waitFor();
      // Until the calendar's state is known the line says what it waits for.
      await p.page.getByText("Checking your calendar…").waitFor();
      assert.deepEqual(await p.page.evaluate(overflowing), []);
      await p.page.close();
    });

    test("the card in its 432-pixel window", async () => {
      const card = { id: "c1", kind: "tip", tier: "tip", title: "Record your next meeting", body: "Vory can take notes for you.", secondary: null, primary: null, at_ms: null };
      const p = await openPage(suite.browser.context, `${suite.origin}/cards.html`, { answers: { snapshot: snapshotRecord({ card }), cards_height: null, cards_visible: null }, viewport: { width: 432, height: 160 }, clock: "real" });
      await p.page.getByRole("status").waitFor();
      // Measured once the card has come in (its entrance moves and scales it).
      await p.page.waitForFunction(() => getComputedStyle(document.querySelector("[data-card-id]")).transform === "none");
      const box = await p.page.evaluate(async () => {
        await Promise.all(document.getAnimations().map((a) => a.finished));
        const r = document.querySelector("[data-card-id] [role=status]").getBoundingClientRect();
        return [r.left, r.top, r.right];
      });
      // The card stands 16 pixels inside the window on every side (the cut made where nothing composites).
      assert.deepEqual(box, [16, 16, 432 - 16]);
      assert.deepEqual(await p.page.evaluate(overflowing), []);
      await p.page.close();
    });

    test("the strip menu in its 240x113 window", async () => {
      for (const recording of [null, "recording"]) {
        const p = await openPage(suite.browser.context, `${suite.origin}/menu.html`, { answers: { strip_menu_state: { canStart: true, recording } }, viewport: { width: 240, height: 113 } });
        const menu = p.page.getByRole("menu", { name: "Strip" });
        await menu.waitFor();
        const fit = await p.page.evaluate(async () => {
          await Promise.all(document.getAnimations().map((a) => a.finished));
          const box = document.querySelector("[role=menu]").getBoundingClientRect();
          const root = document.scrollingElement;
          return { box: [box.left, box.top, box.right, box.bottom], scrolls: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth };
        });
        // Exactly the window less its 16-pixel margin (the cut made where nothing composites), and nothing
        // to scroll.
        assert.deepEqual(fit.box, [16, 16, 240 - 16, 113 - 16]);
        assert.equal(fit.scrolls, false);
        assert.deepEqual(await p.page.evaluate(overflowing), []);
        await p.page.close();
      }
    });
  });
}
