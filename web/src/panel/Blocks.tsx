import { Button, Skeleton } from "../kit/Button";
import { errorKind } from "../lib/errors";
import type { RuntimeStatus } from "../lib/status";
import type { ReactNode } from "react";
import { report } from "../lib/report";
import { openIntegrations, signIn as askSignIn } from "./blocksClient";

function Block({ title, lines, action }: { title: string; lines: string[]; action?: ReactNode }) {
  return (
    <div className="flex flex-col items-start gap-2 px-5 py-6" role="region" aria-label={title}>
      <p className="text-[15px] font-semibold">{title}</p>
      {lines.map((l, i) => (
        <p key={i} className="text-[13.5px] text-muted-foreground">
          {l}
        </p>
      ))}
      {action}
    </div>
  );
}

const signIn = () => askSignIn().catch(report("sign_in"));

export function SignInGate({ snapshot, children }: { snapshot: RuntimeStatus | null; children: ReactNode }) {
  const status = snapshot?.auth?.status;
  if (!snapshot || !status || status === "validating") return <Skeleton rows={5} className="p-5" />;
  if (status !== "signed_in" && status !== "offline") {
    return (
      <Block
        title="Sign in to Vory"
        lines={[]}
        action={
          <Button variant="primary" onClick={() => void signIn()}>
            Sign in
          </Button>
        }
      />
    );
  }
  return <>{children}</>;
}

export function ErrorBlock({ error, what, title, onRetry }: { error: string; what?: string; title?: string; onRetry?: () => void }) {
  switch (errorKind(error)) {
    case "signed_out":
      return (
        <Block
          title="Sign in to Vory"
          lines={[error]}
          action={
            <Button variant="primary" onClick={() => void signIn()}>
              Sign in
            </Button>
          }
        />
      );
    case "not_connected":
      return (
        <Block
          title={`${what ?? "This account"} isn’t connected to Vory`}
          lines={["Connect it in Vory on the web and it shows up here."]}
          action={
            <Button variant="primary" onClick={() => openIntegrations().catch(report("open_web"))}>
              Open connections
            </Button>
          }
        />
      );
    case "offline":
      return (
        <Block
          title="You’re offline"
          lines={["Vory can’t reach the network. This loads when the connection is back."]}
          action={onRetry ? <Button onClick={onRetry}>Try again</Button> : undefined}
        />
      );
    default:
      return <Block title={title ?? "Vory couldn’t load that"} lines={[error]} action={onRetry ? <Button onClick={onRetry}>Try again</Button> : undefined} />;
  }
}
