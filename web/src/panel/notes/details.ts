// Meeting details from the native side, shared per id: answers stay fresh for 3 s and at most one request
// per meeting is in flight.
import { invoke } from "../../lib/ipc";
import type { MeetingDetails } from "./rules";

const FRESH_MS = 3000;
const cache = new Map<string, { at: number; data: MeetingDetails }>();
const inflight = new Map<string, Promise<MeetingDetails>>();

export function meetingDetails(id: string, fresh = false): Promise<MeetingDetails> {
  const hit = cache.get(id);
  if (!fresh && hit && Date.now() - hit.at < FRESH_MS) return Promise.resolve(hit.data);
  const running = inflight.get(id);
  if (running) return running;
  const p = invoke<MeetingDetails>("meeting_get", { id })
    .then((d) => {
      cache.set(id, { at: Date.now(), data: d ?? {} });
      return d ?? {};
    })
    .finally(() => inflight.delete(id));
  inflight.set(id, p);
  return p;
}

export interface ActionItem {
  text: string;
  owners: string[];
  due: string;
  priority: "high" | "medium" | "low";
}

function str(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

export function actionItems(d: MeetingDetails | null): ActionItem[] {
  const raw = (d?.structured as Record<string, unknown> | undefined)?.action_items ?? d?.action_items;
  if (!Array.isArray(raw)) return [];
  const out: ActionItem[] = [];
  for (const x of raw) {
    if (typeof x === "string") {
      if (x.trim()) out.push({ text: x.trim(), owners: [], due: "", priority: "medium" });
      continue;
    }
    const o = (x ?? {}) as Record<string, unknown>;
    const text = str(o.text) || str(o.title) || str(o.description) || str(o.task);
    if (!text) continue;
    const owners = Array.isArray(o.owners) ? o.owners.map(String) : str(o.owner) ? [str(o.owner)] : [];
    const p = str(o.priority).toLowerCase();
    out.push({ text, owners, due: str(o.due_date) || str(o.due), priority: p === "high" || p === "low" ? p : "medium" });
  }
  return out;
}

export function insightLists(d: MeetingDetails | null): { label: string; items: string[] }[] {
  const s = ((d?.structured as Record<string, unknown> | undefined) ?? d ?? {}) as Record<string, unknown>;
  const list = (k: string) => (Array.isArray(s[k]) ? (s[k] as unknown[]).map((x) => (typeof x === "string" ? x : str((x as Record<string, unknown>)?.text) || str((x as Record<string, unknown>)?.description))).filter(Boolean) : []);
  return [
    { label: "Decisions", items: list("decisions") },
    { label: "Risks and blockers", items: list("risks") },
    { label: "Key insights", items: list("insights") },
    { label: "Open questions", items: list("open_questions") },
  ].filter((g) => g.items.length);
}
