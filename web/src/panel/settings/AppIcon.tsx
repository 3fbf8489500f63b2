// An installed application's icon, asked of the native side once per path and kept for the page's life;
// a letter stands in while it loads and when there is none.
import { useEffect, useState } from "react";
import { Lru } from "../../lib/lru";
import { report } from "../../lib/report";
import * as settings from "./client";

// More than the applications of any one computer.
const icons = new Lru<string, Promise<string | null>>(1000);

function iconOf(path: string): Promise<string | null> {
  let p = icons.get(path);
  if (!p) {
    p = settings.localAppIcon(path).then(
      (v) => (typeof v === "string" && v.startsWith("data:image/") ? v : null),
      (err) => {
        report("local_app_icon")(err);
        return null;
      },
    );
    icons.set(path, p);
  }
  return p;
}

export function AppIcon({ name, path }: { name: string; path: string | null }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    setSrc(null);
    if (!path) return;
    let live = true;
    void iconOf(path).then((v) => live && setSrc(v));
    return () => {
      live = false;
    };
  }, [path]);
  if (src) return <img src={src} alt="" aria-hidden className="size-4 shrink-0 rounded-[3px]" />;
  return (
    <span aria-hidden className="flex size-4 shrink-0 items-center justify-center rounded-[3px] bg-secondary text-[9px] font-semibold text-muted-foreground uppercase">
      {name.trim().charAt(0)}
    </span>
  );
}
