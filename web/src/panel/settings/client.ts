// What Settings asks the backend and the program for, section by section: the preferences, the account and
// start at login, the dictionary, the history and day log, the connections, speech, meetings' permissions
// and updates. Answers come back as sent; the sections read them.
import { apiRequest, kvGet, kvSet } from "../../lib/api";
import { invoke } from "../../lib/ipc";
import type { UpdateStatus } from "../../lib/status";

export const prefsGet = <T>() => invoke<T>("prefs_get");
export const prefsSet = <T>(prefs: unknown) => invoke<T>("prefs_set", { prefs });

// Account
export const signIn = () => invoke("sign_in");
export const signOut = () => invoke("sign_out");
export const autostartStatus = () => invoke<unknown>("autostart_status");
export const setAutostart = (enabled: boolean) => invoke("autostart_set", { enabled });

// Clipboard and search folders
export const pickFolder = () => invoke<unknown>("pick_folder");

// Dictionary
export const dictionaryGet = () => invoke<unknown>("dictionary_get");
export const dictionarySet = (entries: unknown) => invoke("dictionary_set", { entries });

// History
export const dictations = () => invoke<unknown>("dictations", { limit: 30 });
export const moreDictations = (beforeMs: number | undefined) => invoke<unknown>("dictations", { limit: 30, beforeMs });
export const deleteDictation = (id: unknown) => invoke("dictation_delete", { id });
export const daylogDir = () => invoke<unknown>("daylog_dir");
export const revealDaylog = () => invoke("daylog_reveal");
export const screenlogStatus = () => invoke<{ state?: string; missing?: string[] }>("screenlog_status");
export const clearStats = <T>() => invoke<T>("history_clear_stats");
export const clearHistory = (which: "voice" | "screen") => invoke(which === "voice" ? "voice_history_clear" : "daylog_clear");
export const recentApps = () => invoke<unknown>("daylog_recent_apps");

// Connections
export const toolkits = (q: string, limit: number) => apiRequest<unknown>("/api/v1/integrations/composio/toolkits", { base: "chat", query: { q, limit } });
export const mailProbe = () => apiRequest<{ connected?: boolean }>("/api/v1/inbox/", { base: "chat", query: { limit: 1 } });
export const calendarProbe = () => apiRequest<{ connected?: boolean }>("/api/v1/calendar/upcoming", { query: { window_hours: 24, limit: 1 } });
export const localApps = () => invoke<unknown>("local_apps");
export const localAppIcon = (path: string) => invoke<unknown>("local_app_icon", { path });
export const connectApp = (toolkit: string) => invoke<{ already_connected?: boolean; auth_url?: string }>("connect_app", { app: "composio", toolkit });
export const openLink = (url: string) => invoke("open_link", { url });
export const openIntegrations = () => invoke("open_web", { path: "/integrations" });
export const localAppsOpen = () => kvGet<boolean>("ui.connections.local-open");
export const setLocalAppsOpen = (open: boolean) => kvSet("ui.connections.local-open", open);

// Meetings
export const permissionsStatus = () => invoke<Record<string, string>>("permissions_status");
export const requestPermission = (id: string) => invoke(id === "microphone" ? "request_microphone" : "request_accessibility");
export const openPrivacySettings = (pane: string) => invoke("open_privacy_settings", { pane });

// Speech
export const setSpeechRegion = (region: string | null) => invoke("speech_region_set", { region });

// Updates
export const updateStatus = () => invoke<UpdateStatus>("update_status");
export const appPlacement = () => invoke<{ translocated?: unknown; in_applications?: unknown }>("app_placement");
export const moveToApplications = () => invoke("move_to_applications");
export const restartWelcome = () => kvSet("ui.welcome_step", 0);
export const showWelcome = () => invoke("panel_show", { view: "welcome" });
export const showWhatsNew = () => invoke("whats_new_show");
export const setUpdateChannel = (channel: string) => invoke("set_update_channel", { channel });
export const installUpdate = (confirm: boolean) => invoke("install_update", { confirm });
export const checkForUpdate = () => invoke("check_for_update");
