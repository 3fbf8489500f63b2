export type MenuItemId = "resume_recording" | "pause_recording" | "edit_layout" | "quit" | "start_note";

export interface MenuItem {
  id: MenuItemId;
  label: string;
  enabled: boolean;
}

export type MenuEntry = MenuItem | "divider";

export interface MenuState {
  canStart: boolean;
  recording: "recording" | "paused" | null;
}

export function menuStateFrom(payload: unknown): MenuState {
  const p = (payload && typeof payload === "object" ? payload : {}) as { canStart?: unknown; recording?: unknown };
  const recording = p.recording === "recording" || p.recording === "paused" ? p.recording : null;
  return { canStart: p.canStart !== false, recording };
}

export function menuItems(state: MenuState): MenuEntry[] {
  if (state.recording) {
    const paused = state.recording === "paused";
    return [
      { id: paused ? "resume_recording" : "pause_recording", label: paused ? "Resume recording" : "Pause recording", enabled: true },
      "divider",
      { id: "edit_layout", label: "Edit icon layout", enabled: false },
      "divider",
      { id: "quit", label: "Quit Vory", enabled: true },
    ];
  }
  return [
    { id: "start_note", label: "Start meeting note", enabled: state.canStart },
    "divider",
    { id: "edit_layout", label: "Edit icon layout", enabled: true },
    "divider",
    { id: "quit", label: "Quit Vory", enabled: true },
  ];
}
