export type ViewId = "ask" | "mail" | "calendar" | "tasks" | "notes" | "activity" | "search" | "settings";

export interface ViewDef {
  id: ViewId;
  label: string;
  key: string;
  ownArrows: boolean;
}

export const VIEWS: readonly ViewDef[] = [
  { id: "ask", label: "Ask", key: "1", ownArrows: true },
  { id: "mail", label: "Mail", key: "2", ownArrows: true },
  { id: "calendar", label: "Calendar", key: "3", ownArrows: true },
  { id: "tasks", label: "Tasks", key: "4", ownArrows: true },
  { id: "notes", label: "Notes", key: "5", ownArrows: false },
  { id: "activity", label: "Activity", key: "6", ownArrows: true },
  { id: "search", label: "Search", key: "7", ownArrows: true },
  { id: "settings", label: "Settings", key: ",", ownArrows: false },
];

export function isView(id: unknown): id is ViewId {
  return typeof id === "string" && VIEWS.some((v) => v.id === id);
}

export type PanelViewAction =
  | { kind: "welcome" }
  | { kind: "resume" }
  | { kind: "go"; view: string; target: Record<string, unknown> | null }
  | { kind: "reshow" };

export function panelViewAction(payload: unknown): PanelViewAction {
  if (payload === "welcome") return { kind: "welcome" };
  if (payload === "resume") return { kind: "resume" };
  if (payload && typeof payload === "object" && !Array.isArray(payload) && "view" in payload) {
    const obj = payload as Record<string, unknown>;
    return { kind: "go", view: String(obj.view), target: { ...obj } };
  }
  if (typeof payload === "string" && payload !== "") return { kind: "go", view: payload, target: null };
  return { kind: "reshow" };
}

export function neighbourView(current: ViewId, step: 1 | -1): ViewId {
  const i = VIEWS.findIndex((v) => v.id === current);
  return VIEWS[(i + step + VIEWS.length) % VIEWS.length].id;
}

export function tabTooltip(v: ViewDef, prefix: string): string {
  if (v.id === "search") return `${v.label} (${prefix}7, ${prefix}K)`;
  return `${v.label} (${prefix}${v.key})`;
}

// Bug reports

export const REPORT_TEXT_LIMIT = 4000;
export const REPORT_LOG_LIMIT = 20_000;
export const REPORT_LOG_MIN = 200;
export const REPORT_SHOT_LIMIT = 2_000_000;
export const LEGACY_LOG_HEADER = "--- app error logs (no meetings, mail or personal content) ---";

export function logTail(logs: string): string | null {
  if (!logs) return null;
  let tail = logs.slice(-REPORT_LOG_LIMIT);
  if (logs.length > REPORT_LOG_LIMIT) {
    const nl = tail.indexOf("\n");
    tail = nl >= 0 ? tail.slice(nl + 1) : "";
  }
  return tail.length < REPORT_LOG_MIN ? null : tail;
}

export interface BugReport {
  description: string;
  page: string;
  at: string;
  app: string;
  version: string;
  platform: string;
  logs?: string;
  screenshot_png?: string;
}

export function bugReport(input: { text: string; view: string; at: Date; version: string | null; mac: boolean; logs: string | null; screenshot: string | null }): BugReport {
  const r: BugReport = {
    description: input.text.trim().slice(0, REPORT_TEXT_LIMIT),
    page: input.view.slice(0, 500),
    at: input.at.toISOString(),
    app: "Vory desktop",
    version: input.version || "unknown",
    platform: input.mac ? "macOS" : "Windows",
  };
  const tail = input.logs ? logTail(input.logs) : null;
  if (tail) r.logs = tail;
  if (input.screenshot) r.screenshot_png = input.screenshot;
  return r;
}

export function legacyReport(r: BugReport): BugReport {
  const { logs, screenshot_png: _shot, ...rest } = r;
  void _shot;
  if (!logs) return rest;
  const room = REPORT_TEXT_LIMIT - rest.description.length - 65;
  const tail = room > 0 ? logs.slice(-room) : "";
  return { ...rest, description: tail ? `${rest.description}\n\n${LEGACY_LOG_HEADER}\n${tail}` : rest.description };
}

export function bugReportError(text: string): string {
  const t = text.toLowerCase();
  if (t.includes("sign in") || t.includes("sign-in")) return "Sign in to send a report.";
  if (t.includes("couldn't find that") || t.includes("couldn’t find that")) return "Bug reports aren't available yet.";
  if (t.includes("not set up")) return "Bug reports aren't set up on this server yet.";
  if (t.includes("can't reach vory") || t.includes("can’t reach vory")) return text;
  return "It did not go through. Try again.";
}

export function isUnrecognisedReportError(text: string): boolean {
  return bugReportError(text) === "It did not go through. Try again.";
}
