// What Ask asks the backend and the program for, besides the answer stream: the saved threads, the apps
// and window the question may draw on, the preferences and the organisation switch, a screenshot, and the
// links and sign-in its answers offer. Answers come back as sent; the view's rules read them.
import { apiRequest, kvGet, kvSet } from "../../lib/api";
import { invoke } from "../../lib/ipc";
import type { WindowContext } from "./rules";

const ORG_KEY = "ui.ask.orgKnowledge";

export const threads = () => apiRequest("/api/v1/chat/threads", { base: "chat" });
export const thread = (id: string) => apiRequest(`/api/v1/chat/threads/${encodeURIComponent(id)}`, { base: "chat" });

export const topApps = () => invoke<string[]>("ask_top_apps");
export const windowContext = () => invoke<WindowContext | null>("ask_context");
export const prefsGet = <T>() => invoke<T>("prefs_get");
export const prefsSet = (prefs: unknown) => invoke("prefs_set", { prefs });
export const orgKnowledge = () => kvGet<boolean>(ORG_KEY);
export const setOrgKnowledge = (on: boolean) => kvSet(ORG_KEY, on);

export const captureCapabilities = () => invoke<{ screenshot?: boolean; video?: boolean }>("capture_capabilities");
export const takeScreenshot = () => invoke<{ id?: string; name?: string; mime?: string; size?: number; preview?: string }>("capture_screenshot");
export const openScreenRecordingSettings = () => invoke("open_privacy_settings", { pane: "screen_recording" });
export const openLink = (url: string) => invoke("open_link", { url });
export const signIn = () => invoke("sign_in");
