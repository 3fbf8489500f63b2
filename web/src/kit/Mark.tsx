import { useEffect, useState } from "react";
import { bareDomain, letterOf, resolveMark } from "../lib/marks";
import { reportAs } from "../lib/report";
import { favicon } from "./markClient";

const siteIcons = new Map<string, Promise<string | null>>();

function siteIcon(domain: string): Promise<string | null> {
  let p = siteIcons.get(domain);
  if (!p) {
    p = favicon(domain).then(
      (v) => (typeof v === "string" && v.startsWith("data:") ? v : null),
      reportAs("favicon", null),
    );
    siteIcons.set(domain, p);
  }
  return p;
}

export function Mark({ domain, name, size = 16, remote = true }: { domain?: string | null; name?: string | null; size?: number; remote?: boolean }) {
  const entry = resolveMark(domain, name);
  // A service known only by its name still shows its site's icon: the first domain it is known by.
  const bare = domain ? bareDomain(domain) : entry ? bareDomain(entry.domains[0] ?? "") : "";
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    setSrc(null);
    setFailed(false);
    if (!remote || !bare) return;
    let live = true;
    siteIcon(bare).then((s) => live && setSrc(s));
    return () => {
      live = false;
    };
  }, [bare, remote]);

  const label = entry?.names[0] ?? name ?? bare;
  if (src && !failed) {
    return <img src={src} alt="" title={label} width={size} height={size} className="rounded-xs" onError={() => setFailed(true)} />;
  }
  return (
    <span
      aria-hidden
      title={label}
      className="inline-flex shrink-0 items-center justify-center rounded-xs bg-secondary font-semibold text-muted-foreground"
      style={{ width: size, height: size, fontSize: Math.max(8, Math.round(size * 0.58)) }}
    >
      {letterOf(domain, name)}
    </span>
  );
}
