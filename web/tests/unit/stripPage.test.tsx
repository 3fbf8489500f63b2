// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { createStandin, type Standin } from "../../src/bridge/standin";
import { Strip } from "../../src/strip/Strip";
import { restingStatus } from "./fixtures/status";

const settle = (ms = 0) => act(() => new Promise((r) => setTimeout(r, ms)));
// Past the page's hover delays (90 ms on, 420 ms off).
const PAST_HOVER_DELAY = 500;

const resting = restingStatus();

describe("the strip page during a panel drag", () => {
  let standin: Standin;
  let host: HTMLDivElement;
  let root: Root;

  beforeEach(async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    standin = createStandin("strip");
    window.__VORY__ = standin.transport;
    standin.answer("snapshot", resting);
    standin.answer("kv_get", null);
    standin.answer("kv_set", null);
    standin.answer("set_strip_regions", { native_drag: false, layout: { side: "right", vside: "up" } });
    host = document.body.appendChild(document.createElement("div"));
    root = createRoot(host);
    await act(async () => root.render(<Strip />));
    await settle();
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  // The button row is open while the pointer is over the strip.
  const rowOpen = () => {
    const row = host.querySelector('[data-hot="search"]')?.parentElement;
    expect(row).toBeTruthy();
    return !row!.hasAttribute("inert");
  };
  const send = async (event: string, payload: unknown) => {
    await act(async () => void expect(standin.emit(event, payload)).toBeGreaterThan(0));
    await settle(event === "hover" ? PAST_HOVER_DELAY : 0);
  };

  test("hover changes between start and end are ignored; after the end they count again", async () => {
    await send("hover", true);
    expect(rowOpen()).toBe(true);
    await send("strip:drag", "start");
    await send("hover", false);
    expect(rowOpen()).toBe(true);
    await send("strip:drag", "end");
    await send("hover", false);
    expect(rowOpen()).toBe(false);

    await send("strip:drag", "start");
    await send("hover", true);
    expect(rowOpen()).toBe(false);
    await send("strip:drag", "end");
    await send("hover", true);
    expect(rowOpen()).toBe(true);
  });
});
