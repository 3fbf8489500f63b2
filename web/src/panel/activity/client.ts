// What Activity asks the backend and the program for: the notifications and what is done with them, the day
// log, the screen log and the time saved, and the tab it opens on. Answers come back as sent; the view's rules
// read them.
import { apiRequest, kvGet, kvSet } from "../../lib/api";
import { invoke } from "../../lib/ipc";

const notification = (id: string) => `/api/v1/notifications/${encodeURIComponent(id)}`;

export const notifications = () => apiRequest("/api/v1/notifications", { base: "chat", query: { limit: 30 } });
export const markNotificationRead = (id: string) => apiRequest(`${notification(id)}/read`, { base: "chat", method: "POST", body: {} });
export const deleteNotification = (id: string) => apiRequest(notification(id), { base: "chat", method: "DELETE" });
export const markAllRead = () => apiRequest("/api/v1/notifications/read_all", { base: "chat", method: "POST", body: {} });
export const completeTask = (id: string) => apiRequest(`/api/v1/tasks/${encodeURIComponent(id)}`, { base: "chat", method: "PATCH", body: { status: "done" } });
export const joinCall = (url: string) => invoke("notification_join", { url });
export const openWeb = (path: string) => invoke("open_web", { path });

// The tab Activity opens on, kept on this computer.
export const storedTab = () => kvGet("ui.activity.tab");
export const storeTab = (tab: string) => kvSet("ui.activity.tab", tab);

export const dayStretches = (from: string, to: string) => invoke<unknown>("daylog_stretches", { from, to });
export const daySaved = (from: string, to: string) => invoke<unknown>("daylog_saved", { from, to });
export const screenDay = (date: string) => invoke<unknown>("screenlog_day", { date });
export const screenMonth = (from: string, to: string) => invoke<unknown>("screenlog_month", { from, to });
export const prefsGet = () => invoke<{ prefs?: { screen_activity?: unknown } }>("prefs_get");
