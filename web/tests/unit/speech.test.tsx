// @vitest-environment jsdom
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, test } from "vitest";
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
