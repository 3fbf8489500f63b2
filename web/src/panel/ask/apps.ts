// Connected apps, shared with Settings: the list, and starting or ending a connection.
import { apiRequest } from "../../lib/api";
import { errorMessage, invoke } from "../../lib/ipc";
import { connectedApps, type AppsState } from "./rules";
import { report } from "../../lib/report";

const settle = <T,>(p: Promise<T>) => p.then((value) => ({ ok: true as const, value }), (err) => ({ ok: false as const, error: errorMessage(err) }));

export async function fetchConnectedApps(): Promise<AppsState> {
  const [status, catalogue, mail] = await Promise.all([
    settle(apiRequest("/api/v1/integrations/composio/status", { base: "chat" })),
    settle(apiRequest("/api/v1/integrations/composio/catalog", { base: "chat" })),
    settle(apiRequest("/api/v1/integrations/email/status", { base: "chat" })),
  ]);
  return connectedApps(status, catalogue, mail);
}

export async function connectApp(req: { app: "composio"; toolkit: string } | { app: "gmail" | "outlook" }): Promise<void> {
  try {
    const r = await invoke<{ already_connected?: boolean; auth_url?: string }>("connect_app", req.app === "composio" ? req : { app: req.app });
    if (r?.already_connected) return;
    if (typeof r?.auth_url === "string" && r.auth_url) await invoke("open_link", { url: r.auth_url });
  } catch (err) {
    if (req.app !== "composio") {
      await invoke("open_web", { path: "/integrations" }).catch(report("open_web"));
      return;
    }
    throw err;
  }
}

// After a connect starts, the list is refreshed every 4 s for two minutes.
export function watchConnect(refresh: () => void): void {
  let n = 0;
  const t = setInterval(() => {
    refresh();
    if (++n >= 30) clearInterval(t);
  }, 4000);
}

// Answers "web" when the disconnect was handed to the web app to finish.
export async function disconnectApp(raw: string | null): Promise<"done" | "web"> {
  if (!raw) {
    await invoke("open_web", { path: "/integrations" });
    return "web";
  }
  try {
    await apiRequest(`/api/v1/integrations/composio/${encodeURIComponent(raw)}/disconnect`, { method: "POST", base: "chat", body: {} });
    return "done";
  } catch (err) {
    if (!errorMessage(err).includes("isn't allowed") && !errorMessage(err).includes("isn’t allowed")) throw err;
    await invoke("open_web", { path: "/integrations" });
    return "web";
  }
}
