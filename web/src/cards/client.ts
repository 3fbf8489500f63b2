// What the cards ask the program for: whether they are seen and how tall they stand, what is done with
// a card, and the panel a card opens. Answers come back as sent.
import { invoke } from "../lib/ipc";

export const setVisible = (visible: boolean) => invoke("cards_visible", { visible });
export const setHeight = (height: number) => invoke("cards_height", { height });
export const cardAction = (id: string, action: string) => invoke("card_action", { id, action });
export const handsFreeAction = (id: string, action: string) => invoke("handsfree_card_action", { id, action });
export const moveToApplications = () => invoke("move_to_applications");
export const openMenubarSettings = () => invoke("tray_open_menubar_settings");
export const openAskThread = (thread: unknown) => invoke("panel_show", { view: "ask", params: { thread } });
export const openTask = (id: unknown) => invoke("panel_show", { view: "tasks", params: { id } });
export const openActivity = () => invoke("panel_show", { view: "activity" });
