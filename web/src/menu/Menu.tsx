import { GripVertical, Pause, Play, Power } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useEvent } from "../lib/ipc";
import { NotebookPen } from "../kit/icons";
import { menuItems, menuStateFrom, type MenuItemId, type MenuState } from "./items";
import { report } from "../lib/report";
import { closeMenu, menuState, quitApp } from "./client";

const FOCUS_DELAY_MS = 30;
const BLUR_GRACE_MS = 250;

const ICONS: Record<MenuItemId, ReactNode> = {
  resume_recording: <Play size={15} strokeWidth={1.75} aria-hidden />,
  pause_recording: <Pause size={15} strokeWidth={1.75} aria-hidden />,
  edit_layout: <GripVertical size={15} strokeWidth={1.75} aria-hidden />,
  quit: <Power size={15} strokeWidth={1.75} aria-hidden />,
  start_note: <NotebookPen size={15} strokeWidth={1.75} aria-hidden />,
};

export function Menu() {
  const [state, setState] = useState<MenuState>({ canStart: true, recording: null });
  const [opens, setOpens] = useState(0);
  const openedAt = useRef(0);
  const boxRef = useRef<HTMLDivElement>(null);

  const open = useCallback((payload: unknown) => {
    setState(menuStateFrom(payload));
    openedAt.current = performance.now();
    setOpens((n) => n + 1);
  }, []);

  useEffect(() => {
    menuState().then(
      (s) => {
        if (s && typeof s === "object" && "canStart" in s && "recording" in s) open(s);
      },
      report("strip_menu_state"),
    );
  }, [open]);
  useEvent("strip-menu:open", open);

  const close = useCallback((action: MenuItemId | null) => {
    closeMenu(action).catch(report("strip_menu_close"));
  }, []);

  const choose = useCallback(
    async (id: MenuItemId) => {
      if (id === "quit") {
        await quitApp().catch(report("quit_app"));
        close(null);
      } else close(id);
    },
    [close],
  );

  const enabledItems = () => Array.from(boxRef.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]:not([disabled])") ?? []);

  useEffect(() => {
    if (opens === 0) return;
    const t = setTimeout(() => enabledItems()[0]?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(t);
  }, [opens]);

  useEffect(() => {
    const onBlur = () => {
      if (opens === 0 || performance.now() - openedAt.current < BLUR_GRACE_MS) return;
      close(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close(null);
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const items = enabledItems();
        if (!items.length) return;
        const at = items.indexOf(document.activeElement as HTMLButtonElement);
        const step = e.key === "ArrowDown" ? 1 : -1;
        const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
        items[next].focus();
      }
    };
    window.addEventListener("blur", onBlur);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("keydown", onKey);
    };
  }, [opens, close]);

  if (opens === 0) return null;
  // The margin is in pixels, not rem (the root font is 14 px): where nothing composites the window is cut
  // 16 px in on each side, and the card must fill that cut exactly. Its edge is drawn inside it, so the
  // cut keeps it and the menu stays apart from a white card beneath. It opens at once, without a fade
  // or a pop: in the cut window, any pixel not yet fully drawn shows black.
  return (
    <div
      className="h-screen w-screen overflow-hidden p-[16px]"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close(null);
      }}
    >
      <div
        key={opens}
        ref={boxRef}
        role="menu"
        aria-label="Strip"
        className="flex h-[81px] w-[208px] flex-col justify-center rounded-[12px] bg-card p-[3px] shadow-xl inset-ring inset-ring-border"
      >
        {menuItems(state).map((item, i) =>
          item === "divider" ? (
            <div key={`d${i}`} role="separator" className="mx-2 h-px bg-border" />
          ) : (
            <button
              key={item.id}
              type="button"
              role="menuitem"
              disabled={!item.enabled}
              onClick={() => void choose(item.id)}
              className="flex h-6 w-full items-center gap-2.5 whitespace-nowrap rounded-[9px] px-2.5 text-left text-[13px] outline-none hover:bg-accent focus:bg-accent disabled:opacity-60 disabled:hover:bg-transparent"
            >
              <span className="text-muted-foreground">{ICONS[item.id]}</span>
              <span className={item.enabled ? "" : "text-muted-foreground"}>{item.label}</span>
            </button>
          ),
        )}
      </div>
    </div>
  );
}
