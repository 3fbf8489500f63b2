// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { createStandin, type Standin } from "../../src/bridge/standin";
import { LanguagesOverlay } from "../../src/panel/Languages";
import { ModelRow, type ModelStatus } from "../../src/panel/speech";

const MB = 1048576;

function row(model: ModelStatus): string {
  return renderToStaticMarkup(<ModelRow catalog={{ model }} onDownload={() => undefined} />);
}

describe("the on-device model row", () => {
  test.each([
    // The counts the speech commands send while a download runs.
    [{ state: "downloading", done_bytes: 350 * MB, total_bytes: 700 * MB, required_bytes: 760 * MB }, "350 of 700 MB · 50%", "width:50%"],
    [{ state: "downloading", done_bytes: 699.9 * MB, total_bytes: 700 * MB }, "700 of 700 MB · 99%", "width:99%"],
    // Before the first progress record a run has no total yet.
    [{ state: "downloading", done_bytes: 0, total_bytes: 0 }, "0 of 1 MB · 0%", "width:0%"],
  ])("downloading %j", (model, text, width) => {
    const html = row(model);
    expect(html).toContain(text);
    expect(html).toContain(width);
  });

  test("a missing model offers to resume when part of it is on disk", () => {
    expect(row({ state: "missing", have_bytes: 12 * MB, required_bytes: 760 * MB })).toContain("Resume download");
    const fresh = row({ state: "missing", have_bytes: 0, required_bytes: 760 * MB });
    expect(fresh).toContain("Download");
    expect(fresh).not.toContain("Resume");
  });

  test("failed and ready states", () => {
    const failed = row({ state: "failed", reason: "couldn't reach the hub" });
    expect(failed).toContain("Retry");
    expect(failed).toContain("The download stopped: couldn&#x27;t reach the hub. Retry picks up where it left off.");
    expect(row({ state: "ready", loaded: false })).toContain("Loading");
    expect(row({ state: "ready", loaded: true })).toContain("Ready");
  });
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

// The languages overlay over a stand-in transport answering the speech catalogue and the settings view.
async function mountOverlay(catalog: object, settings: object): Promise<{ standin: Standin; host: HTMLDivElement; root: Root }> {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const standin = createStandin("panel");
  window.__VORY__ = standin.transport;
  standin.answer("speech_catalog", catalog);
  standin.answer("prefs_get", settings);
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  await act(async () => root.render(<LanguagesOverlay onClose={() => undefined} />));
  await settle();
  return { standin, host, root };
}

describe("a download that cannot start", () => {
  const sentence = "file error: this build has no pinned revision and digest for silero-vad-v6.2-F32.gguf";
  let standin: Standin;
  let host: HTMLDivElement;
  let root: Root;

  beforeEach(async () => {
    ({ standin, host, root } = await mountOverlay(
      { dictation: { selected: "en", options: [{ code: "en", name: "English" }] }, model: { state: "missing", have_bytes: 0, required_bytes: 700 * MB } },
      { prefs: { dictation_language: "en" }, locks: {}, managed: false, screen_context: false, version: "5.3.2", os: "windows" },
    ));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  test("shows the answer's reason in the model row, and a later start clears it", async () => {
    const button = () => [...host.querySelectorAll("button")].find((b) => b.textContent === "Download")!;
    expect(host.querySelector("[data-download-error]")).toBeNull();
    standin.fail("speech_model_download", sentence);
    await act(async () => button().click());
    await settle();
    expect(host.querySelector("[data-download-error]")?.textContent).toBe(`The download can’t start: ${sentence}`);

    standin.answer("speech_model_download", true);
    await act(async () => button().click());
    await settle();
    expect(host.querySelector("[data-download-error]")).toBeNull();
  });

  test("the row says so even when the status already reports the failure", () => {
    const html = renderToStaticMarkup(<ModelRow catalog={{ model: { state: "failed", reason: sentence } }} onDownload={() => undefined} error={sentence} />);
    expect(html).toContain(`The download can’t start: ${sentence}`);
    expect(html).not.toContain("The download stopped");
  });
});

describe("the languages overlay and the settings commands", () => {
  // The stored record, as the settings view carries it beside the policy's locks.
  const record = {
    dictation_enabled: false,
    dictation_key: "right_alt",
    dictation_language: "de",
    dictation_engine: "online",
    meeting_languages: ["en", "de"],
    silence_minutes: 5,
  };
  const view = (prefs: object) => ({ prefs, locks: {}, managed: false, screen_context: false, version: "5.3.2", os: "windows" });

  let standin: Standin;
  let host: HTMLDivElement;
  let root: Root;
  const radio = (name: string) => [...host.querySelectorAll("label")].find((l) => l.textContent?.startsWith(name))!.querySelector("input")!;

  beforeEach(async () => {
    ({ standin, host, root } = await mountOverlay(
      {
        dictation: { selected: "de", options: ["en", "de", "fr"].map((code) => ({ code, name: { en: "English", de: "German", fr: "French" }[code] })) },
        model: { state: "ready", loaded: true, required_bytes: 700 * MB },
        meeting_languages: [{ code: "en", name: "English" }, { code: "de", name: "Deutsch" }, { code: "hi", name: "Hindi" }],
      },
      view(record),
    ));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  test("shows the stored choices and saves the whole record, taking the answer's record", async () => {
    expect(radio("German").checked).toBe(true);
    expect(radio("Deutsch").checked).toBe(true);
    expect(radio("Hindi").checked).toBe(false);

    // The native side keeps the dictation language but forces meetings to English.
    standin.handle("prefs_set", (args) => view({ ...(args as { prefs: object }).prefs, meeting_languages: ["en"] }));
    await act(async () => radio("French").click());
    await settle();
    const sent = standin.calls.filter((c) => c.command === "prefs_set").map((c) => c.args);
    expect(sent).toEqual([{ prefs: { ...record, dictation_language: "fr" } }]);
    expect(radio("French").checked).toBe(true);
    expect(radio("Deutsch").checked).toBe(false);
  });

  test("a refused change puts the stored record back and says why", async () => {
    standin.fail("prefs_set", "Couldn't save that.");
    await act(async () => radio("Hindi").click());
    await settle();
    expect(radio("Hindi").checked).toBe(false);
    expect(radio("Deutsch").checked).toBe(true);
    expect(host.querySelector("[role=alert]")?.textContent).toBe("That change was not saved. Couldn't save that.");
  });
});
