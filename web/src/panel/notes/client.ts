// What Notes asks the program and the backend for: the meetings and their folders, recording, slides, tasks
// made from action items, notes shared by email and what Notes keeps on this computer. Answers come back as
// sent; the view's rules read them.
import { apiRequest, kvGet, kvKey, kvSet } from "../../lib/api";
import { invoke } from "../../lib/ipc";
import type { Draft, LocalCopy, MeetingRow } from "./rules";
import { localKey } from "./saver";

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
// What Notes keeps on this computer: the new notes that are not meetings yet (and the one new note an older
// version kept on its own), a meeting's local copy, and which action items of a meeting became tasks or were
// set aside.
export const newNoteDrafts = () => kvGet<Draft[]>("ui.notes.drafts");
export const storeNewNoteDrafts = (drafts: Draft[]) => kvSet("ui.notes.drafts", drafts);
export const olderNewNote = () => kvGet<Draft>("ui.notes.new");
// The mark that a new note was asked for is emptied once the note is open.
export const clearNewNote = () => invoke("kv_set", { key: "ui.notes.new", value: "" });
export const storeLocalCopy = (id: string, copy: LocalCopy) => kvSet(localKey(id), copy);
// Added items map the item's text to its task id, or to true when the backend gave none.
export const addedItems = (id: string) => kvGet<Record<string, string | true>>(kvKey("ui.meeting.added", id));
export const storeAddedItems = (id: string, added: Record<string, string | true>) => kvSet(kvKey("ui.meeting.added", id), added);
export const discardedItems = (id: string) => kvGet<string[]>(kvKey("ui.meeting.discard", id));
export const storeDiscardedItems = (id: string, discarded: string[]) => kvSet(kvKey("ui.meeting.discard", id), discarded);
