import { useEffect, useState } from "preact/hooks";
import { defaultStatus, subscribeFlag, subscribeSession, type SessionStatus } from "../feeds";

const stateLabels: Record<string, string> = {
  limited: "Limited",
  downtime: "Downtime",
  blocked: "Blocked",
  no_limit: "No limit",
  offline: "Offline",
  unknown: "Unknown",
};

export function SessionView() {
  const [status, setStatus] = useState<SessionStatus>(defaultStatus);
  const [signOut, setSignOut] = useState(false);
  const [startOver, setStartOver] = useState(false);
  useEffect(() => {
    const offs = [subscribeSession(setStatus), subscribeFlag("signOut", setSignOut), subscribeFlag("startOver", setStartOver)];
    return () => offs.forEach((off) => off());
  }, []);
  return (
    <main class="view session" data-view="session" data-state={status.state} data-sign-out={String(signOut)} data-start-over={String(startOver)}>
      <h1 class="state">{stateLabels[status.state] ?? "Unknown"}</h1>
    </main>
  );
}
