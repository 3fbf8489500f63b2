// What the strip asks the program for: the app's version, the update state and capture abilities, its stored
// row of buttons and the interface keys it keeps, the panel, the menu, recordings, captures, dictation and
// dragging the strip. Answers come back as sent; the strip reads them.
import { transport } from "../bridge/primitive";
import { kvGet, kvSet } from "../lib/api";
import type { VoryArgs } from "../bridge/transport";
import { invoke } from "../lib/ipc";
import type { UpdateStatus } from "../lib/status";
import type { StripLayout } from "./stripModel";

export const appVersion = () => transport().appVersion();
export const startDragging = () => transport().startDragging();
export const updateStatus = () => invoke<UpdateStatus>("update_status");
export const captureCapabilities = () => invoke<{ screenshot?: boolean }>("capture_capabilities");

export const lastSeenVersion = () => kvGet<string>("ui.last_seen_version");
export const setLastSeenVersion = (version: string) => kvSet("ui.last_seen_version", version);
export const storedButtons = () => kvGet<unknown>("ui.strip.buttons");
export const storeButtons = (list: unknown) => kvSet("ui.strip.buttons", list);
export const captureAdded = () => kvGet<unknown>("ui.strip.capture_added");
export const markCaptureAdded = () => kvSet("ui.strip.capture_added", true);
export const dictationFails = <T>() => kvGet<T>("ui.dictation.fails");
export const setDictationFails = (fails: unknown) => kvSet("ui.dictation.fails", fails);
export const dictationNudgedAt = () => kvGet<number>("ui.dictation.nudged_at");
export const setDictationNudgedAt = (at: number) => kvSet("ui.dictation.nudged_at", at);

export const setEditing = (on: boolean) => invoke("strip_set_editing", { on });
export const setRegions = (regions: unknown, buttons: unknown) => invoke<{ native_drag?: boolean; layout?: StripLayout }>("set_strip_regions", { regions, buttons });
export const showMenu = (canStart: boolean, recording: string | null) => invoke("strip_menu", { canStart, recording });
export const hidePanel = () => invoke("panel_hide", {});
export const showPanel = (args: VoryArgs) => invoke("panel_show", args);
// A notice's own action: the command and arguments it carries.
export const runAction = (cmd: string, args: VoryArgs | undefined) => invoke(cmd as never, args ?? {});

export const signIn = () => invoke("sign_in");
export const startRecording = () => invoke<string>("start_recording", { title: null });
export const stopRecording = () => invoke("stop_recording");
export const pauseRecording = () => invoke("pause_recording");
export const resumeRecording = () => invoke("resume_recording");
export const cancelDictation = () => invoke("dictation_cancel");
export const showCaptureBar = () => invoke("capture_bar_show");
export const takeScreenshot = () => invoke<{ id?: unknown } | null>("capture_screenshot");
export const stopScreenVideo = () => invoke("capture_video_stop");

export const prefsGet = () => invoke<unknown>("prefs_get");
export const speechCatalog = () => invoke<{ model?: { state?: string } }>("speech_catalog", { timeZone: null, locale: null });
