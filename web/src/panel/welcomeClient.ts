// What the welcome tour and What's new ask the program for: the pending notes, the tour's step, the hand-off
// from an older app, signing in, the permissions and the panel itself. Answers come back as sent; the tour
// reads them.
import { kvGet, kvSet } from "../lib/api";
import { invoke } from "../lib/ipc";

export type PermissionRequest = "request_microphone" | "request_accessibility";

// What's new keeps its records as raw text, not as the JSON the other interface keys hold.
export const pendingWhatsNew = () => invoke<unknown>("kv_get", { key: "ui.whats_new_pending" });
export const clearPendingWhatsNew = () => invoke("kv_set", { key: "ui.whats_new_pending", value: "" });
export const markWhatsNewSeen = (version: string) => invoke("kv_set", { key: "ui.whats_new_seen", value: version });

// The step of the tour the user is on, kept across openings.
export const welcomeStep = () => kvGet<unknown>("ui.welcome_step");
export const storeWelcomeStep = (step: number) => kvSet("ui.welcome_step", step);

export const handoffStatus = () => invoke<{ loopback?: unknown }>("handoff_status");
export const signIn = () => invoke("sign_in");
export const permissionsStatus = <T>() => invoke<T>("permissions_status");
export const requestPermission = (request: PermissionRequest) => invoke(request);
export const openPrivacySettings = (pane: string) => invoke("open_privacy_settings", { pane });
export const openWeb = (path: string) => invoke("open_web", { path });
export const hidePanel = () => invoke("panel_hide", {});
