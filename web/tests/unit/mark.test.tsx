// @vitest-environment jsdom
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test } from "vitest";
import { createStandin, type Standin } from "../../src/bridge/standin";
import { Mark } from "../../src/kit/Mark";

let standin: Standin;
let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  standin = createStandin("panel");
  window.__VORY__ = standin.transport;
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

async function show(el: ReactElement) {
  await act(async () => {
    root.render(el);
  });
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}

test("a service known by name alone asks for its site's icon and shows it", async () => {
  standin.handle("favicon", (args) => ((args as { domain: string }).domain === "slack.com" ? "data:image/png;base64,AAAA" : null));
  await show(<Mark name="Slack" />);
  expect(standin.calls.filter((c) => c.command === "favicon").map((c) => c.args)).toEqual([{ domain: "slack.com" }]);
  expect(host.querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,AAAA");
});

test("no icon leaves the letter tile, and an unknown name asks for nothing", async () => {
  standin.answer("favicon", null);
  await show(<Mark domain="https://www.unknown-site.org/path" />);
  expect(host.querySelector("img")).toBeNull();
  expect(host.textContent).toBe("U");
  await show(<Mark name="Nobody Knows This App" />);
  expect(standin.calls.filter((c) => c.command === "favicon").map((c) => c.args)).toEqual([{ domain: "www.unknown-site.org" }]);
  expect(host.textContent).toBe("N");
});
