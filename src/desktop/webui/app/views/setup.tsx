import { useEffect, useRef, useState } from "preact/hooks";
import { installPage } from "../config";
import { subscribeSetup, type SetupView as Snapshot } from "../feeds";

export function SetupView() {
  const [view, setView] = useState<Snapshot | null>(null);
  const last = useRef<Snapshot | null>(null);
  useEffect(
    () =>
      subscribeSetup(
        () => last.current,
        (v) => {
          last.current = v;
          setView(v);
        },
      ),
    [],
  );
  return (
    <main class="view setup" data-view="setup" data-state={view?.state ?? ""} data-code={typeof view?.code === "string" ? view.code : ""}>
      <h1>Set up Tavmin</h1>
      {view?.code === "setup_unavailable" && (
        <p class="failure">Tavmin couldn’t start setup. Install Tavmin again from {installPage}, then try again.</p>
      )}
    </main>
  );
}
