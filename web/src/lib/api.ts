import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage, invoke } from "./ipc";
import { Lru } from "./lru";
import { report, reportAs } from "./report";

export type QueryValue = string | number | boolean | null | undefined;

export function buildQuery(query?: Record<string, QueryValue>): string {
  if (!query) return "";
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === null || v === undefined || v === "") continue;
    params.append(k, String(v));
  }
  const s = params.toString();
  return s ? `?${s}` : "";
}

export interface ApiOptions {
  method?: string;
  query?: Record<string, QueryValue>;
  body?: unknown;
  base?: "api" | "chat";
}

export function apiRequest<T = unknown>(path: string, opts: ApiOptions = {}): Promise<T> {
  return invoke<T>("api_request", {
    method: opts.method ?? "GET",
    base: opts.base ?? "api",
    path: path + buildQuery(opts.query),
    body: opts.body === undefined ? null : opts.body,
  });
}

export async function kvGet<T = unknown>(key: string): Promise<T | null> {
  try {
    const raw = await invoke<unknown>("kv_get", { key });
    if (typeof raw !== "string") return null;
    return JSON.parse(raw) as T;
  } catch (err) {
    return reportAs(`kv_get ${key}`, null)(err);
  }
}

export async function kvSet(key: string, value: unknown): Promise<void> {
  try {
    await invoke("kv_set", { key, value: JSON.stringify(value) });
  } catch (err) {
    // a lost write of interface state is not worth interrupting the user for
    report(`kv_set ${key}`)(err);
  }
}

const KEY_LIMIT = 128;

// The store takes only ASCII letters, digits, ".", "_" and "-" in a key, at most 128 bytes of them.
export function kvKey(prefix: string, id: string): string {
  const clean = id.replace(/[^A-Za-z0-9._-]/gu, "_");
  return Array.from(`${prefix}.${clean}`).slice(0, KEY_LIMIT).join("");
}

// Per-query and per-item keys (mail and task searches, threads, task details) come and go; the page keeps
// the answers of the most recent ones.
export const CACHED_KEYS = 200;
const cache = new Lru<string, unknown>(CACHED_KEYS);

export function invalidate(prefix: string): void {
  for (const k of [...cache.keys()]) if (k.startsWith(prefix)) cache.delete(k);
}

export interface Cached<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
  refresh: () => void;
  mutate: (next: T | ((old: T | undefined) => T)) => void;
}

export function useCached<T>(key: string | null, fetcher: () => Promise<T>, opts: { refreshMs?: number } = {}): Cached<T> {
  const [state, setState] = useState<{ data: T | undefined; error: string | null; loading: boolean }>(() => ({
    data: key !== null ? (cache.get(key) as T | undefined) : undefined,
    error: null,
    loading: key !== null && !cache.has(key),
  }));
  const seq = useRef(0);
  const fetcherRef = useRef(fetcher);
  fetcherRef.current = fetcher;

  const run = useCallback(() => {
    if (key === null) return;
    const mine = ++seq.current;
    fetcherRef.current().then(
      (data) => {
        if (mine !== seq.current) return;
        cache.set(key, data);
        setState({ data, error: null, loading: false });
      },
      (err) => {
        if (mine !== seq.current) return;
        setState((s) => ({ data: s.data, error: errorMessage(err), loading: false }));
      },
    );
  }, [key]);

  useEffect(() => {
    if (key === null) {
      seq.current++;
      setState({ data: undefined, error: null, loading: false });
      return;
    }
    setState({ data: cache.get(key) as T | undefined, error: null, loading: !cache.has(key) });
    run();
    if (!opts.refreshMs) return () => void seq.current++;
    const t = setInterval(run, opts.refreshMs);
    return () => {
      clearInterval(t);
      // seq counts requests, it is not a rendered node: bumping its latest value is what drops a late answer.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      seq.current++;
    };
  }, [key, run, opts.refreshMs]);

  const mutate = useCallback(
    (next: T | ((old: T | undefined) => T)) => {
      setState((s) => {
        const data = typeof next === "function" ? (next as (old: T | undefined) => T)(s.data) : next;
        if (key !== null) cache.set(key, data);
        return { ...s, data };
      });
    },
    [key],
  );

  return { ...state, refresh: run, mutate };
}
