// What Notes asks the program and the backend for: the meetings and their folders, recording, slides, tasks
// made from action items and notes shared by email. Answers come back as sent; the view's rules read them.
import { apiRequest } from "../../lib/api";
import { invoke } from "../../lib/ipc";
import type { MeetingRow } from "./rules";

export type RecordingCommand = "pause_recording" | "resume_recording" | "stop_recording";

export const meetingFolders = () => invoke<unknown>("meeting_folders");
export const meetingsList = (folder?: string | null) => invoke<MeetingRow[]>("meetings_list", folder ? { folder } : {});
export const meetingSlides = <T>(id: string) => invoke<{ slides?: T[] }>("meeting_slides", { id });

export const startRecording = (title: string | null) => invoke<string>("start_recording", { title });
export const resumeMeeting = (id: string) => invoke<{ session_id?: string }>("recording_resume", { id, title: null });
export const recording = (cmd: RecordingCommand) => invoke(cmd);

export const createTask = (body: Record<string, unknown>) => apiRequest<Record<string, unknown>>("/api/v1/tasks/", { method: "POST", base: "chat", body });
export const enrichTask = (id: string) => apiRequest(`/api/v1/tasks/${encodeURIComponent(id)}/enrich`, { method: "POST", base: "chat", body: {} });
export const shareByEmail = (body: Record<string, unknown>) => apiRequest<Record<string, unknown>>("/api/v1/compose/compose", { method: "POST", base: "chat", body });

export const copyText = (text: string) => invoke("copy_text", { text });
export const openLink = (url: string) => invoke("open_link", { url });
export const openOnWeb = (id: string) => invoke("open_web", { path: `/meetings/${encodeURIComponent(id)}` });
export const showSearch = () => invoke("panel_show", { view: "search", params: { kind: "notes" } });
// The mark that a new note was asked for is emptied once the note is open.
export const clearNewNote = () => invoke("kv_set", { key: "ui.notes.new", value: "" });
