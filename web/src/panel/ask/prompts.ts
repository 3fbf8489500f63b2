// What the empty chat offers: suggestions about the window behind the panel, and tasks drawn from the apps
// the user has used most.
import { cutText, type WindowContext } from "./rules";

export interface Suggestion {
  label: string;
  message: string;
}

function windowMessage(w: WindowContext, label: string): string {
  const title = w.title ?? "";
  if (w.site) return `About the ${w.site} tab “${title}” in ${w.app ?? ""} I have open: ${label}`;
  return `About the ${w.app ?? ""} window “${title}” I have open: ${label}`;
}

const FILE_NAME = /([\w.-]+\.[A-Za-z0-9]{1,8})(?=\s|$|[—–-])/u;

export function windowSuggestions(w: WindowContext | null, meeting: boolean): Suggestion[] {
  if (meeting) return ["What did I miss?", "Summarise so far", "List decisions so far"].map((l) => ({ label: l, message: l }));
  if (!w) return [];
  const title = (w.title ?? "").trim();
  let labels: string[] = [];
  switch (w.kind) {
    case "spreadsheet":
      labels = [title ? `Explain this sheet: ${cutText(title, 40)}` : "Explain this sheet", "Find errors in this sheet"];
      break;
    case "document":
      labels = title ? [`Summarise “${cutText(title, 40)}”`, `List the action items in “${cutText(title, 40)}”`] : ["Summarise this document"];
      break;
    case "mail":
      labels = ["Summarise this email", "What needs a reply from me?"];
      break;
    case "code": {
      const file = FILE_NAME.exec(title)?.[1];
      if (file) labels = [`Explain ${file}`, `Find bugs in ${file}`];
      break;
    }
    case "browser":
      if (title) labels = [`Summarise this page: ${cutText(title, 40)}`];
      break;
  }
  return labels.slice(0, 3).map((label) => ({ label, message: windowMessage(w, label) }));
}

export type PromptType = "checkup" | "follow-up" | "research";

interface AppPrompts {
  aliases: string[];
  name: string;
  domain: string;
  prompts: [string, PromptType][];
}

const MAIL_PROMPTS: [string, PromptType][] = [
  ["Draft replies to today’s unanswered threads", "follow-up"],
  ["What in my inbox needs me today?", "checkup"],
];

export const APP_PROMPTS: AppPrompts[] = [
  { aliases: ["github"], name: "GitHub", domain: "github.com", prompts: [["Check what’s waiting on my review on GitHub", "checkup"], ["Which of my pull requests are stuck, and on whom?", "follow-up"]] },
  { aliases: ["gmail", "mail", "google mail"], name: "Gmail", domain: "gmail.com", prompts: MAIL_PROMPTS },
  { aliases: ["outlook", "microsoft outlook", "olk"], name: "Outlook", domain: "outlook.com", prompts: MAIL_PROMPTS },
  { aliases: ["superhuman", "spark", "spark desktop", "mimestream"], name: "Mail", domain: "", prompts: [MAIL_PROMPTS[0]] },
  { aliases: ["slack"], name: "Slack", domain: "slack.com", prompts: [["What did people ask me on Slack that I haven’t answered?", "follow-up"], ["Summarise what I missed in Slack today", "checkup"]] },
  { aliases: ["whatsapp"], name: "WhatsApp", domain: "whatsapp.com", prompts: [["Which WhatsApp conversations are waiting on me?", "follow-up"]] },
  { aliases: ["microsoft teams", "teams"], name: "Microsoft Teams", domain: "teams.microsoft.com", prompts: [["What did people ask me on Teams that I haven’t answered?", "follow-up"]] },
  { aliases: ["linear"], name: "Linear", domain: "linear.app", prompts: [["What Linear issues assigned to me are due this week?", "checkup"]] },
  { aliases: ["jira"], name: "Jira", domain: "atlassian.com", prompts: [["What Jira tickets assigned to me are blocked?", "checkup"]] },
  { aliases: ["notion"], name: "Notion", domain: "notion.so", prompts: [["Find the Notion pages I edited this week and summarise them", "research"]] },
  { aliases: ["google docs"], name: "Google Docs", domain: "docs.google.com", prompts: [["Summarise the docs I worked on this week", "research"]] },
  { aliases: ["microsoft word", "word", "winword", "pages"], name: "Word", domain: "office.com", prompts: [["Summarise the documents I worked on this week", "research"]] },
  { aliases: ["google sheets"], name: "Google Sheets", domain: "sheets.google.com", prompts: [["Check the sheets I edited this week for errors", "checkup"]] },
  { aliases: ["microsoft excel", "excel", "numbers"], name: "Excel", domain: "office.com", prompts: [["Check the spreadsheets I edited this week for errors", "checkup"]] },
  { aliases: ["google drive", "drive"], name: "Google Drive", domain: "drive.google.com", prompts: [["What files were shared with me this week?", "research"]] },
  { aliases: ["google calendar", "calendar"], name: "Calendar", domain: "calendar.google.com", prompts: [["What should I prepare for tomorrow’s meetings?", "checkup"]] },
  { aliases: ["zoom", "zoom.us", "google meet", "meet", "facetime", "webex"], name: "Meetings", domain: "", prompts: [["What did I promise in this week’s meetings?", "follow-up"]] },
  { aliases: ["hubspot"], name: "HubSpot", domain: "hubspot.com", prompts: [["Which HubSpot deals have gone quiet this week?", "follow-up"]] },
  { aliases: ["salesforce"], name: "Salesforce", domain: "salesforce.com", prompts: [["Which Salesforce opportunities have gone quiet this week?", "follow-up"]] },
  { aliases: ["figma"], name: "Figma", domain: "figma.com", prompts: [["Which Figma comments are waiting on me?", "checkup"]] },
  { aliases: ["asana"], name: "Asana", domain: "asana.com", prompts: [["What Asana tasks of mine are overdue?", "checkup"]] },
  { aliases: ["clickup"], name: "ClickUp", domain: "clickup.com", prompts: [["What ClickUp tasks of mine are overdue?", "checkup"]] },
  { aliases: ["trello"], name: "Trello", domain: "trello.com", prompts: [["What Trello cards are waiting on me?", "checkup"]] },
  { aliases: ["airtable"], name: "Airtable", domain: "airtable.com", prompts: [["What changed in my Airtable bases this week?", "checkup"]] },
  { aliases: ["zoho books"], name: "Zoho Books", domain: "zoho.com", prompts: [["Which invoices are overdue in Zoho Books?", "checkup"]] },
  { aliases: ["stripe"], name: "Stripe", domain: "stripe.com", prompts: [["Any failed payments in Stripe this week?", "checkup"]] },
  { aliases: ["shopify"], name: "Shopify", domain: "shopify.com", prompts: [["Which Shopify orders still need action?", "checkup"]] },
  { aliases: ["code", "visual studio code", "cursor", "zed", "xcode"], name: "Code", domain: "", prompts: [["Summarise what I worked on in code this week", "research"]] },
  { aliases: ["chatgpt"], name: "ChatGPT", domain: "chatgpt.com", prompts: [] },
  { aliases: ["claude"], name: "Claude", domain: "claude.ai", prompts: [] },
];

export function appPrompts(label: string): AppPrompts | null {
  const l = label.trim().toLowerCase();
  return APP_PROMPTS.find((a) => a.aliases.includes(l)) ?? null;
}

export interface SuggestedTask {
  text: string;
  type: PromptType | null;
  app: string | null;
  domain: string | null;
}

const DEFAULTS: SuggestedTask[] = [
  { text: "Draft replies to today’s unanswered emails", type: "follow-up", app: null, domain: null },
  { text: "Which of my tasks look done and can be closed?", type: "checkup", app: null, domain: null },
  { text: "What’s due this week across my tasks?", type: "checkup", app: null, domain: null },
];

export function suggestedTasks(offered: string[], meeting: boolean, topApps: string[]): SuggestedTask[] {
  const out: SuggestedTask[] = offered.map((text) => ({ text, type: null, app: null, domain: null }));
  if (meeting) for (const text of ["What did I miss?", "Summarise so far"]) out.push({ text, type: null, app: null, domain: null });
  const used: Record<string, number> = {};
  for (const label of topApps) {
    if (out.length >= 4) break;
    const app = appPrompts(label);
    if (!app || app.prompts.length === 0) continue;
    const fresh = app.prompts.filter(([t]) => !out.some((o) => o.text === t));
    if (fresh.length === 0) continue;
    const [text, type] = fresh.find(([, ty]) => (used[ty] ?? 0) < 2) ?? fresh[0];
    used[type] = (used[type] ?? 0) + 1;
    out.push({ text, type, app: app.name, domain: app.domain || null });
  }
  for (const d of DEFAULTS) {
    if (out.length >= 3) break;
    if (d === DEFAULTS[0] && out.some((o) => o.text.toLowerCase().includes("unanswered"))) continue;
    out.push(d);
  }
  return out;
}
