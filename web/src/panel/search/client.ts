// What Search asks the program and the backend for: clips, dictations and files on this computer, the
// activity log, quick answers, and mail, tasks and meetings from the backend. Answers come back as sent;
// the view's rules read them.
import { apiRequest } from "../../lib/api";
import { invoke } from "../../lib/ipc";

export type FilePlace = { line?: number | null; page?: number | null };
export type AttachedImage = { id?: string; name?: string; mime?: string; size?: number; preview?: string; error?: string };

export { upcoming as upcomingEvents } from "../calendar/client";
export const meetingsList = () => invoke<unknown>("meetings_list", {});
export const mailSearch = (q: string) => apiRequest<{ connected?: boolean; results?: unknown[]; threads?: unknown[] }>("/api/v1/inbox/search", { base: "chat", query: { q, limit: 10 } });
export const taskSearch = (q: string) => apiRequest<{ tasks?: unknown[] }>("/api/v1/tasks/", { base: "chat", query: { scope: "mine", q, limit: 10 } });

export const clips = () => invoke<unknown>("clips");
export const clipOrigins = (ids: number[]) => invoke<unknown>("clip_origins", { ids });
export const clipOcrAll = () => invoke<unknown>("clip_ocr_all");
export const clipDelete = (id: number) => invoke("clip_delete", { id });
export const clipPin = (id: number, pinned: boolean) => invoke("clip_pin", { id, pinned });
export const clipsClear = () => invoke("clips_clear");
export const clipCopy = (id: number, image: boolean) => invoke(image ? "clip_copy_image" : "clip_copy", { id });
export const clipImage = (id: number, thumb: boolean) => invoke<unknown>("clip_image", { id, thumb });
export const clipFileThumb = (id: number, path: string, size: number) => invoke<unknown>("clip_file_thumb", { id, path, size });
export const clipFileOpen = (id: number, path: string) => invoke("clip_file_open", { id, path, reveal: false });
export const clipFileBytes = (id: number, path: string) => invoke<unknown>("clip_file_bytes", { id, path });
export const dictations = () => invoke<unknown>("dictations", {});
export const prefsGet = () => invoke<unknown>("prefs_get");
export const activityStatus = () => invoke<{ available?: boolean; days?: number }>("search_activity_status");

export const searchLocal = (q: string) => invoke<unknown>("search", { q });
export const searchFiles = (q: string) => invoke<unknown>("search_files", { q });
export const searchActivity = (q: string) => invoke<unknown>("search_activity", { q });
export const calc = (q: string) => invoke<unknown>("calc", { q });
export const calcPaste = (text: string) => invoke("calc_paste", { text });
export const copyText = (text: string) => invoke("copy_text", { text });
export const attachImage = (base64: string, name: string) => invoke<AttachedImage>("attach_bytes", { base64, mime: "image/png", name });

export const fileLocate = (path: string, q: string) => invoke<FilePlace>("file_locate", { path, q });
export const fileOpenAt = (path: string, place: FilePlace | null | undefined) => invoke("file_open_at", { path, line: place?.line ?? null, page: place?.page ?? null });
export const openWeb = (path: string) => invoke("open_web", { path });
export const openLink = (url: string) => invoke("open_link", { url });
export const joinUpcoming = (key: string) => invoke("join_upcoming", { key });
