// What the strip's menu asks the program for: the state it opens with, closing with the chosen item, and
// quitting. Answers come back as sent; the menu reads them.
import { invoke } from "../lib/ipc";
import type { MenuItemId } from "./items";

export const menuState = () => invoke<unknown>("strip_menu_state");
export const closeMenu = (action: MenuItemId | null) => invoke("strip_menu_close", { action });
export const quitApp = () => invoke("quit_app");
