// What the capture bar asks the program for: what can be captured, showing and hiding the bar, the capture
// itself and the system's privacy settings. Answers come back as sent.
import { invoke } from "../lib/ipc";
import type { Capabilities, ChoiceId } from "./choices";

export const capabilities = () => invoke<Capabilities>("capture_capabilities");
export const showBar = () => invoke("capture_bar_show");
export const hideBar = () => invoke("capture_bar_hide");
export const capture = (what: ChoiceId) => invoke(what === "shot" ? "capture_screenshot" : "capture_video_start");
export const openScreenRecordingSettings = () => invoke("open_privacy_settings", { pane: "screen_recording" });
