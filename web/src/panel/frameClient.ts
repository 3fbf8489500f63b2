// What the panel's frame asks the program for: the view waiting to be shown, the panel's size, place and
// drag, hiding it, and the mark of a finished welcome tour. Answers come back as sent; the frame reads them.
import { kvSet } from "../lib/api";
import { invoke } from "../lib/ipc";

export type DragStep = { phase: "start" } | { phase: "move"; dx: number; dy: number } | { phase: "end" };

export const pendingView = () => invoke<unknown>("panel_pending");
export const panelSize = () => invoke<unknown>("panel_size");
export const setPanelSize = (mode: string) => invoke<unknown>("panel_set_size", { mode });
export const panelGeometry = () => invoke<{ gutter?: number; side?: string }>("panel_geometry");
export const hidePanel = (fromBlur: boolean) => invoke("panel_hide", fromBlur ? { fromBlur: true } : {});
export const dragPanel = (step: DragStep) => invoke("panel_drag", step);
// The mark is read as the raw text the store restores; it is written as the other interface keys are.
export const onboardedMark = () => invoke<unknown>("kv_get", { key: "ui.onboarded" });
export const markOnboarded = () => kvSet("ui.onboarded", 1);
