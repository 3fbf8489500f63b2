// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createStandin, type Standin } from "../../src/bridge/standin";

// The page listens for `level` while a meter shows and stops once none does, so the program (which sends
// levels only to pages that listen) stops sending them to a page whose meters are gone.
let standin: Standin;
let RecordingBars: typeof import("../../src/strip/SoundBars").RecordingBars;
let root: Root;
let host: HTMLDivElement;

beforeEach(async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.resetModules();
  // jsdom has no media queries; the meters ask whether motion is reduced.
  window.matchMedia ??= ((query: string) =>
    ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList) as typeof window.matchMedia;
  standin = createStandin("strip");
  window.__VORY__ = standin.transport;
  ({ RecordingBars } = await import("../../src/strip/SoundBars"));
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

// Lets the listen and unlisten calls of the stand-in settle.
const settle = () => act(async () => await new Promise((r) => setTimeout(r, 0)));

describe("following the level", () => {
  test("one subscription while meters show, none once they are gone or paused", async () => {
    await act(async () => root.render(<><RecordingBars /><RecordingBars /></>));
    await settle();
    expect(standin.listeners("level")).toBe(1);
    await act(async () => root.render(<RecordingBars />));
    await settle();
    expect(standin.listeners("level")).toBe(1);
    await act(async () => root.render(<RecordingBars paused />));
    await settle();
    expect(standin.listeners("level")).toBe(0);
    await act(async () => root.render(<RecordingBars />));
    await settle();
    expect(standin.listeners("level")).toBe(1);
    await act(async () => root.render(<></>));
    await settle();
    expect(standin.listeners("level")).toBe(0);
  });
});

describe("the bars' pace", () => {
  // Levels come every other step of the meter: the page steps on each level as it arrives and once
  // between two levels, and wakes for nothing else (no timer just before a level, then the level).
  test("while levels keep coming, one step on each level and one between two", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    try {
      await act(async () => root.render(<RecordingBars />));
      await act(async () => await vi.advanceTimersByTimeAsync(0));
      expect(standin.listeners("level")).toBe(1);
      let timerSteps = 0;
      const original = window.setTimeout;
      const spy = vi.spyOn(window, "setTimeout").mockImplementation(((fn: () => void, ms?: number) =>
        original(() => {
          timerSteps++;
          fn();
        }, ms)) as typeof window.setTimeout);
      // The first level starts the meter; then two seconds of levels, each 200 ms after the last.
      standin.emit("level", { v: 0.5 });
      timerSteps = 0;
      for (let i = 1; i <= 10; i++) {
        await act(async () => vi.advanceTimersByTime(200));
        standin.emit("level", { v: i % 2 ? 0.8 : 0.3 });
      }
      spy.mockRestore();
      expect(timerSteps).toBe(10);
    } finally {
      vi.useRealTimers();
    }
  });
});

