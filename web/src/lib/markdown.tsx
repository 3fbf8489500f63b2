import { Fragment, type ReactNode } from "react";
import { Lexer, type Token, type Tokens } from "marked";

// Markdown from the backend (card bodies, answers, summaries) becomes React elements and nothing else:
// raw HTML in the source is shown as its text, and only http(s) and mailto links become links, which
// open through the native side instead of navigating the page.

const SAFE_LINK = /^(https?:|mailto:)/i;

export interface MarkdownProps {
  text: string;
  onLink?: (href: string) => void;
  className?: string;
}

function inline(tokens: Token[] | undefined, onLink: MarkdownProps["onLink"], key = "i"): ReactNode[] {
  if (!tokens) return [];
  return tokens.map((t, i) => {
    const k = `${key}.${i}`;
    switch (t.type) {
      case "strong":
        return <strong key={k}>{inline((t as Tokens.Strong).tokens, onLink, k)}</strong>;
      case "em":
        return <em key={k}>{inline((t as Tokens.Em).tokens, onLink, k)}</em>;
      case "del":
        return <del key={k}>{inline((t as Tokens.Del).tokens, onLink, k)}</del>;
      case "codespan":
        return (
          <code key={k} className="rounded-xs bg-secondary px-1 font-mono text-[0.92em]">
            {(t as Tokens.Codespan).text}
          </code>
        );
      case "br":
        return <br key={k} />;
      case "link": {
        const link = t as Tokens.Link;
        const children = inline(link.tokens, onLink, k);
        if (!onLink || !SAFE_LINK.test(link.href)) return <Fragment key={k}>{children}</Fragment>;
        return (
          <a
            key={k}
            href={link.href}
            className="text-primary underline underline-offset-2"
            onClick={(e) => {
              e.preventDefault();
              onLink?.(link.href);
            }}
          >
            {children}
          </a>
        );
      }
      case "image":
        return <Fragment key={k}>{(t as Tokens.Image).text}</Fragment>;
      case "text": {
        const tt = t as Tokens.Text;
        return tt.tokens ? <Fragment key={k}>{inline(tt.tokens, onLink, k)}</Fragment> : <Fragment key={k}>{tt.text}</Fragment>;
      }
      case "escape":
        return <Fragment key={k}>{(t as Tokens.Escape).text}</Fragment>;
      default:
        return <Fragment key={k}>{t.raw}</Fragment>;
    }
  });
}

function block(tokens: Token[], onLink: MarkdownProps["onLink"], key = "b"): ReactNode[] {
  return tokens.map((t, i) => {
    const k = `${key}.${i}`;
    switch (t.type) {
      case "paragraph":
        return <p key={k}>{inline((t as Tokens.Paragraph).tokens, onLink, k)}</p>;
      case "heading": {
        const h = t as Tokens.Heading;
        return (
          <p key={k} className="font-semibold">
            {inline(h.tokens, onLink, k)}
          </p>
        );
      }
      case "list": {
        const l = t as Tokens.List;
        const items = l.items.map((it, j) => <li key={`${k}.${j}`}>{block(it.tokens, onLink, `${k}.${j}`)}</li>);
        return l.ordered ? (
          <ol key={k} className="list-decimal pl-5">
            {items}
          </ol>
        ) : (
          <ul key={k} className="list-disc pl-5">
            {items}
          </ul>
        );
      }
      case "blockquote":
        return (
          <blockquote key={k} className="border-l-2 border-border pl-3">
            {block((t as Tokens.Blockquote).tokens, onLink, k)}
          </blockquote>
        );
      case "code":
        return (
          <pre key={k} className="overflow-x-auto rounded-sm bg-secondary p-2 font-mono text-[12.5px]">
            <code>{(t as Tokens.Code).text}</code>
          </pre>
        );
      case "hr":
        return <hr key={k} className="border-border" />;
      case "space":
        return null;
      case "text": {
        const tt = t as Tokens.Text;
        return <Fragment key={k}>{tt.tokens ? inline(tt.tokens, onLink, k) : tt.text}</Fragment>;
      }
      case "html":
        return <p key={k}>{(t as Tokens.HTML).text}</p>;
      case "table": {
        const tb = t as Tokens.Table;
        return (
          <table key={k} className="text-left">
            <thead>
              <tr>
                {tb.header.map((c, j) => (
                  <th key={j}>{inline(c.tokens, onLink, `${k}.h${j}`)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {tb.rows.map((r, j) => (
                <tr key={j}>
                  {r.map((c, m) => (
                    <td key={m}>{inline(c.tokens, onLink, `${k}.${j}.${m}`)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        );
      }
      default:
        return <p key={k}>{t.raw}</p>;
    }
  });
}

export function Markdown({ text, onLink, className = "" }: MarkdownProps) {
  const tokens = new Lexer({ gfm: true, breaks: true }).lex(text);
  return <div className={`flex flex-col gap-1.5 ${className}`}>{block(tokens, onLink)}</div>;
}
