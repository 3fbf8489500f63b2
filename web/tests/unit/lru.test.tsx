// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, test } from "vitest";
import { CACHED_KEYS, useCached } from "../../src/lib/api";
import { Lru } from "../../src/lib/lru";

describe("bounded caches", () => {
  test("the least recently used entry goes first", () => {
    const lru = new Lru<string, number>(2);
    lru.set("a", 1);
    lru.set("b", 2);
    expect(lru.get("a")).toBe(1);
    lru.set("c", 3);
    expect(lru.keys()).toEqual(["a", "c"]);
    lru.set("a", 4);
    lru.set("d", 5);
    expect([lru.get("a"), lru.has("c"), lru.get("d")]).toEqual([4, false, 5]);
  });

  test("useCached keeps the recent keys and forgets the oldest once there are too many", async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    function Probe({ k }: { k: string }) {
      const c = useCached(k, () => Promise.resolve(`v:${k}`));
      return <i>{c.loading ? "loading" : String(c.data)}</i>;
    }
    const root = createRoot(document.createElement("div"));
    for (let i = 0; i <= CACHED_KEYS; i++) await act(async () => root.render(<Probe k={`lru:q:${i}`} />));
    act(() => root.unmount());
    expect(renderToStaticMarkup(<Probe k="lru:q:0" />)).toBe("<i>loading</i>");
    expect(renderToStaticMarkup(<Probe k={`lru:q:${CACHED_KEYS}`} />)).toBe(`<i>v:lru:q:${CACHED_KEYS}</i>`);
  });
});
