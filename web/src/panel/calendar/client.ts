// What Calendar asks the backend and the program for: the events and what is changed in them, the upcoming
// meetings, the recorded ones, tasks to link and the web app's address. Answers come back as sent; the
// view's rules read them.
import { apiRequest } from "../../lib/api";
import { invoke } from "../../lib/ipc";

const event = (id: string) => `/api/v1/aurinko/calendar/events/${encodeURIComponent(id)}`;

export const events = (timeMin: string, timeMax: string, limit: number) => apiRequest("/api/v1/aurinko/calendar/events", { base: "chat", query: { time_min: timeMin, time_max: timeMax, calendar_id: "primary", limit } });
export const createEvent = (fields: Record<string, unknown>) => apiRequest<Record<string, unknown>>("/api/v1/aurinko/calendar/events", { method: "POST", base: "chat", body: { calendarId: "primary", ...fields } });
export const patchEvent = (id: string, fields: Record<string, unknown>) => apiRequest(event(id), { method: "PATCH", base: "chat", body: fields });
export const deleteEvent = (id: string) => apiRequest(event(id), { method: "DELETE", base: "chat" });
// The next week's meetings with their join links; Search shows them too.
export const upcoming = () => apiRequest("/api/v1/calendar/upcoming", { query: { window_hours: 168, limit: 50 } });
export const openTasks = (q: string) => apiRequest("/api/v1/tasks/", { base: "chat", query: { scope: "mine", q: q || undefined, limit: 50 } });

export const recordedMeetings = () => invoke<Record<string, unknown>[]>("meetings_list");
export const joinUpcoming = (key: string) => invoke("join_upcoming", { key });
export const prefsGet = () => invoke<unknown>("prefs_get");
