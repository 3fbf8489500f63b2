// Outside services the pages recognise by domain or by name. No brand artwork is bundled: a recognised
// service shows its site's icon (asked for by its first domain when only its name is known), else a
// letter tile; the registry decides which service a domain or name belongs to.

export interface MarkEntry {
  id: string;
  names: string[];
  domains: string[];
  dark?: boolean;
}

const e = (id: string, names: string[], domains: string[], dark = false): MarkEntry => ({ id, names, domains, dark });

export const MARKS: MarkEntry[] = [
  e("x", ["X", "Twitter"], ["x.com", "twitter.com"], true),
  e("linkedin", ["LinkedIn"], ["linkedin.com"]),
  e("whatsapp", ["WhatsApp"], ["whatsapp.com"]),
  e("telegram", ["Telegram"], ["telegram.org"]),
  e("discord", ["Discord"], ["discord.com"]),
  e("slack", ["Slack"], ["slack.com"]),
  e("zoom", ["Zoom"], ["zoom.us"]),
  e("google-meet", ["Google Meet", "Meet"], ["meet.google.com"]),
  e("microsoft-teams", ["Microsoft Teams", "Teams"], ["teams.microsoft.com"]),
  e("gmail", ["Gmail"], ["mail.google.com", "gmail.com"]),
  e("outlook", ["Outlook"], ["outlook.com", "outlook.live.com", "outlook.office.com"]),
  e("google-calendar", ["Google Calendar"], ["calendar.google.com"]),
  e("google-drive", ["Google Drive"], ["drive.google.com"]),
  e("google-sheets", ["Google Sheets"], ["sheets.google.com"]),
  e("excel", ["Excel"], ["excel.office.com"]),
  e("word", ["Word"], ["word.office.com"]),
  e("powerpoint", ["PowerPoint"], ["powerpoint.office.com"]),
  e("onedrive", ["OneDrive"], ["onedrive.live.com", "onedrive.com"]),
  e("sharepoint", ["SharePoint"], ["sharepoint.com"]),
  e("github", ["GitHub"], ["github.com"], true),
  e("gitlab", ["GitLab"], ["gitlab.com"]),
  e("figma", ["Figma"], ["figma.com"]),
  e("claude", ["Claude"], ["claude.ai"]),
  e("claude-code", ["Claude Code"], ["claude.com"]),
  e("anthropic", ["Anthropic"], ["anthropic.com"], true),
  e("openai", ["OpenAI", "ChatGPT"], ["openai.com", "chatgpt.com"], true),
  e("gemini", ["Gemini"], ["gemini.google.com"]),
  e("perplexity", ["Perplexity"], ["perplexity.ai"]),
  e("grok", ["Grok", "xAI"], ["grok.com", "x.ai"], true),
  e("cursor", ["Cursor"], ["cursor.com"], true),
  e("vscode", ["Visual Studio Code", "VS Code"], ["code.visualstudio.com"]),
  e("notion", ["Notion"], ["notion.so", "notion.com"]),
  e("linear", ["Linear"], ["linear.app"]),
  e("atlassian", ["Atlassian"], ["atlassian.com", "atlassian.net"]),
  e("asana", ["Asana"], ["asana.com"]),
  e("trello", ["Trello"], ["trello.com"]),
  e("clickup", ["ClickUp"], ["clickup.com"]),
  e("canva", ["Canva"], ["canva.com"]),
  e("loom", ["Loom"], ["loom.com"]),
  e("dropbox", ["Dropbox"], ["dropbox.com"]),
  e("chrome", ["Google Chrome", "Chrome"], ["google.com/chrome"]),
  e("safari", ["Safari"], ["apple.com/safari"]),
  e("arc", ["Arc"], ["arc.net"]),
  e("firefox", ["Firefox"], ["firefox.com", "mozilla.org"]),
  e("youtube", ["YouTube"], ["youtube.com"]),
  e("netflix", ["Netflix"], ["netflix.com"]),
  e("spotify", ["Spotify"], ["spotify.com"]),
  e("prime-video", ["Prime Video"], ["primevideo.com"]),
  e("apple", ["Apple"], ["apple.com"], true),
  e("aws", ["AWS", "Amazon Web Services"], ["aws.amazon.com"], true),
  e("google-cloud", ["Google Cloud"], ["cloud.google.com"]),
  e("vercel", ["Vercel"], ["vercel.com"], true),
  e("netlify", ["Netlify"], ["netlify.com"]),
  e("posthog", ["PostHog"], ["posthog.com"]),
  e("stripe", ["Stripe"], ["stripe.com"]),
  e("shopify", ["Shopify"], ["shopify.com"]),
  e("salesforce", ["Salesforce"], ["salesforce.com"]),
  e("granola", ["Granola"], ["granola.ai"], true),
  e("google", ["Google"], ["google.com"]),
];

const byDomain = new Map<string, MarkEntry>();
const byName = new Map<string, MarkEntry>();
for (const m of MARKS) {
  for (const d of m.domains) byDomain.set(d, m);
  for (const n of m.names) byName.set(normaliseName(n), m);
}

export function normaliseName(name: string): string {
  return name.toLowerCase().replace(/[^\p{L}\p{N}]/gu, "");
}

export function bareDomain(domain: string): string {
  return domain
    .trim()
    .toLowerCase()
    .replace(/^[a-z][a-z0-9+.-]*:\/\//, "")
    .replace(/[/?#].*$/, "")
    .replace(/:\d+$/, "");
}

function domainEntry(domain: string): MarkEntry | null {
  let labels = bareDomain(domain).split(".").filter(Boolean);
  while (labels.length >= 2) {
    const hit = byDomain.get(labels.join("."));
    if (hit) return hit;
    labels = labels.slice(1);
  }
  return null;
}

export function resolveMark(domain?: string | null, name?: string | null): MarkEntry | null {
  const fromDomain = domain ? domainEntry(domain) : null;
  const fromName = name ? (byName.get(normaliseName(name)) ?? null) : null;
  if (fromDomain && !(fromDomain.id === "google" && name)) return fromDomain;
  if (fromDomain?.id === "google" && name) return fromName;
  return fromName;
}

export function letterOf(domain?: string | null, name?: string | null): string {
  const source = domain ? bareDomain(domain).replace(/^(www|mail|app)\./, "") : (name ?? "");
  const ch = Array.from(source.trim())[0];
  return ch ? ch.toUpperCase() : "·";
}

export function normaliseAppId(id: string): string {
  return id.toLowerCase().replace(/[\s./-]/g, "_");
}

export const APP_IDENTITY: Record<string, { domain: string; name: string }> = {
  gmail: { domain: "mail.google.com", name: "Gmail" },
  google_mail: { domain: "mail.google.com", name: "Gmail" },
  o365: { domain: "outlook.office.com", name: "Outlook" },
  msgraph: { domain: "outlook.office.com", name: "Outlook" },
  outlook: { domain: "outlook.office.com", name: "Outlook" },
  gcal: { domain: "calendar.google.com", name: "Google Calendar" },
  google_calendar: { domain: "calendar.google.com", name: "Google Calendar" },
  googledrive: { domain: "drive.google.com", name: "Google Drive" },
  google_drive: { domain: "drive.google.com", name: "Google Drive" },
  slack: { domain: "slack.com", name: "Slack" },
  github: { domain: "github.com", name: "GitHub" },
  notion: { domain: "notion.so", name: "Notion" },
  linear: { domain: "linear.app", name: "Linear" },
  zohobooks: { domain: "zoho.com", name: "Zoho Books" },
  claude_code: { domain: "claude.ai", name: "Claude" },
};

export function appIdentity(id: string): { domain: string; name: string } | null {
  return APP_IDENTITY[normaliseAppId(id)] ?? null;
}
