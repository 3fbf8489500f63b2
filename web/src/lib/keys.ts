// Keyboard names and shortcut labels as each platform spells them.

export function isMac(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): boolean {
  return platform.toLowerCase().includes("mac");
}

export function shortcutPrefix(mac = isMac()): string {
  return mac ? "⌘" : "Ctrl+";
}

export function isEditableTarget(el: Element | null | undefined): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable === true;
}

export const dictationKeys = ["left_ctrl", "right_ctrl", "right_option"] as const;

export function dictationKeyLabel(id: string | null | undefined, mac = isMac()): string | null {
  switch (id) {
    case "left_ctrl":
      return mac ? "Left Control" : "Left Ctrl";
    case "right_ctrl":
      return mac ? "Right Control" : "Right Ctrl";
    case "right_option":
      return mac ? "Right Option" : "Right Alt";
    default:
      return null;
  }
}

export function modifierNames(mac = isMac()): { ctrl: string; alt: string; meta: string } {
  return mac ? { ctrl: "control", alt: "option", meta: "command" } : { ctrl: "Ctrl", alt: "Alt", meta: "Win" };
}

const WIN_PARTS: Record<string, string> = {
  commandorcontrol: "Ctrl",
  cmdorctrl: "Ctrl",
  control: "Ctrl",
  ctrl: "Ctrl",
  shift: "Shift",
  alt: "Alt",
  option: "Alt",
  super: "Win",
};

const MAC_PARTS: Record<string, string> = {
  commandorcontrol: "⌘",
  cmdorctrl: "⌘",
  command: "⌘",
  cmd: "⌘",
  super: "⌘",
  control: "⌃",
  ctrl: "⌃",
  shift: "⇧",
  alt: "⌥",
  option: "⌥",
};

export function acceleratorLabel(accelerator: string | null | undefined, mac = isMac()): string | null {
  if (!accelerator) return null;
  const table = mac ? MAC_PARTS : WIN_PARTS;
  const parts = accelerator.split("+").map((p) => table[p.toLowerCase()] ?? p);
  return parts.join(mac ? "" : "+");
}

// The accelerator names of the keys that are neither letters, digits nor function keys, by event code.
export const CODE_KEYS: Readonly<Record<string, string>> = {
  Semicolon: ";",
  Quote: "'",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backslash: "\\",
  BracketLeft: "[",
  BracketRight: "]",
  Minus: "-",
  Equal: "=",
  Backquote: "`",
  Space: "Space",
  Enter: "Enter",
};

export interface KeyEventLike {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

function keyFromCode(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (/^F[0-9]{1,2}$/.test(code)) return code;
  return CODE_KEYS[code] ?? null;
}

export function acceleratorFromKeyEvent(e: KeyEventLike, mac = isMac()): string | null {
  const key = keyFromCode(e.code);
  if (key === null) return null;
  const mods: string[] = [];
  if (mac ? e.metaKey : e.ctrlKey) mods.push("CommandOrControl");
  if (mac && e.ctrlKey) mods.push("Control");
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  if (mods.length === 0) return null;
  return [...mods, key].join("+");
}
