// The setup page of the first-run window: follows the setup feed, keeps the page's own state
// (pending action, chosen account, feedback, the one-second clock) and renders the view-model.

import { Check, CircleAlert } from "lucide-preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ActionControl } from "../actions/control";
import { Callout } from "../actions/callout";
import { runAction } from "../actions/actions";
import { close, openExternal, request } from "../bridge";
import { installPage, installURL } from "../config";
import { subscribeSetup } from "../feeds";
import {
  accountsOf,
  actionFailureText,
  escapeAction,
  returnAction,
  setupPage,
  type BodyPart,
  type Feedback,
  type PageModel,
  type Pending,
  type Primary,
  type Snapshot,
} from "./model";
import { encode, svgPath } from "./qr";
import { labels } from "./strings";
import type { SetupAction } from "./strings";
import "./setup.css";

const text = (v: unknown) => (typeof v === "string" ? v : "");

function openInstallPage(e: Event): void {
  e.preventDefault();
  void openExternal(installURL);
}

function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

function Notice({ tone, children }: { tone: "info" | "warning" | "error"; children: string }) {
  if (tone === "error")
    return (
      <div class="callout error" data-kind="error" role="alert">
        <CircleAlert class="callout-icon" aria-hidden="true" size={16} />
        <div class="callout-body">
          <p class="callout-text">{children}</p>
        </div>
      </div>
    );
  return <Callout kind={tone === "info" ? "information" : "warning"}>{children}</Callout>;
}

function QRCode({ link, name }: { link: string; name: string }) {
  const image = useMemo(() => {
    try {
      return svgPath(encode(link));
    } catch {
      return null; // a link too long for any symbol: the code below stays
    }
  }, [link]);
  if (!image) return null;
  return (
    <svg
      class="qr"
      role="img"
      aria-label={name}
      width="196"
      height="196"
      viewBox={`0 0 ${image.side} ${image.side}`}
      shape-rendering="crispEdges"
    >
      <rect width={image.side} height={image.side} fill="#fff" />
      <path d={image.path} fill="#000" />
    </svg>
  );
}

function Part({ part, choose }: { part: BodyPart; choose: (account: string) => void }) {
  switch (part.kind) {
    case "row":
      return (
        <div class="row">
          <span class="row-label">{part.label}</span>
          <span class="row-value">{part.value}</span>
        </div>
      );
    case "notice":
      return <Notice tone={part.tone}>{part.text}</Notice>;
    case "steps":
      return (
        <ol class="steps" aria-label={part.label}>
          {part.items.map((item) => (
            <li key={item}>{item}</li>
          ))}
        </ol>
      );
    case "accounts":
      return (
        <fieldset class="accounts">
          <legend>{part.label}</legend>
          {part.accounts.map((name) => (
            <label key={name} class="account">
              <input type="radio" name="account" value={name} checked={part.chosen === name} onChange={() => choose(name)} />
              {name}
            </label>
          ))}
        </fieldset>
      );
    case "qr":
      return (
        <figure class="scan">
          <QRCode link={part.link} name={part.name} />
          <figcaption>{part.caption}</figcaption>
        </figure>
      );
    case "code":
      return (
        <p class="user-code" role="group" aria-label={part.name}>
          {part.text}
        </p>
      );
    case "countdown":
      return (
        <div class="row countdown">
          <span class="row-label">{part.label}</span>
          <span class="row-value">{part.value}</span>
        </div>
      );
    case "progress":
      return (
        <div class="row progress">
          <span class="row-label">{part.label}</span>
          <span class="row-value" role="status">
            <Spinner />
            {part.text}
          </span>
        </div>
      );
    case "done":
      return (
        <p class="done">
          <Check class="done-icon" aria-hidden="true" size={18} />
          {part.text}
        </p>
      );
    case "control":
      return <ActionControl action={part.action} />;
    case "feedback":
      return (
        <div class="feedback" role="region" aria-label={part.label} aria-live="polite">
          {part.feedback && <Notice tone={part.feedback.tone}>{part.feedback.text}</Notice>}
        </div>
      );
  }
}

function PrimaryButton({ primary, run }: { primary: Primary; run: (p: Primary) => void }) {
  if (primary.kind === "link")
    return (
      <a class="button primary" href={installURL} onClick={openInstallPage}>
        {primary.label}
      </a>
    );
  return (
    <button type="button" class="primary" disabled={!primary.enabled} aria-busy={primary.busy} onClick={() => run(primary)}>
      {primary.busy && <Spinner />}
      {primary.label}
    </button>
  );
}

function Footer({ model, run, decline }: { model: PageModel; run: (p: Primary) => void; decline: () => void }) {
  const s = model.secondary;
  return (
    <footer class="setup-footer">
      {model.help && (
        <a class="help" href={installURL} aria-label={labels.helpName} onClick={openInstallPage}>
          {labels.help}
        </a>
      )}
      <span class="spacer" />
      {s?.kind === "uninstall" && <ActionControl action="uninstall" />}
      {s && s.kind !== "uninstall" && (
        <button type="button" class="secondary" disabled={!s.enabled} onClick={s.kind === "decline" ? decline : close}>
          {s.label}
        </button>
      )}
      {model.primary && <PrimaryButton primary={model.primary} run={run} />}
    </footer>
  );
}

const globals = () => ({
  websiteFilter: typeof window !== "undefined" && window.tavminWebsiteFilter === true,
  removed: typeof window !== "undefined" && window.tavminRemoved === true,
});

export function SetupPage() {
  const [view, setView] = useState<Snapshot | null>(null);
  const last = useRef<Snapshot | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [pending, setPending] = useState<Pending>(null);
  // The running action, read synchronously: a second key press comes before the next render.
  const running = useRef<Pending>(null);
  const [chosen, setChosen] = useState("");
  const [feedback, setFeedback] = useState<Feedback | null>(null);
  const pageGlobals = useMemo(globals, []);

  useEffect(
    () =>
      subscribeSetup(
        () => last.current,
        (v) => {
          const before = last.current;
          last.current = v;
          if (before === null || JSON.stringify(accountsOf(before)) !== JSON.stringify(accountsOf(v))) setChosen("");
          if (before === null || before.state !== v.state || text(before.user_code) !== text(v.user_code)) setFeedback(null);
          setView(v);
        },
      ),
    [],
  );

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const model = setupPage({ view, now, pending, chosen, feedback, globals: pageGlobals, installPage });

  useEffect(() => {
    document.title = model.documentTitle;
  }, [model.documentTitle]);

  const begin = (p: Exclude<Pending, null>) => {
    if (running.current !== null) return false;
    running.current = p;
    setPending(p);
    setFeedback(null);
    return true;
  };
  const end = (f: Feedback | null) => {
    running.current = null;
    setPending(null);
    setFeedback(f);
  };

  const runSetup = async (action: SetupAction, account?: string) => {
    if (!begin(action)) return;
    const outcome = await request(`/api/setup/${action}`, account !== undefined ? { account } : {});
    end(outcome.ok ? null : { tone: "error", text: actionFailureText(action, outcome.status) });
  };

  const signOut = async () => {
    if (!begin("signout")) return;
    const r = await runAction("signout");
    if (r.kind === "outcome") end({ tone: "info", text: r.heading + ". " + r.detail });
    else if (r.kind === "failure") end({ tone: "error", text: r.text });
    else end(null);
  };

  const runPrimary = (p: Primary) => {
    if (!p.enabled) return;
    if (p.kind === "action") void runSetup(p.action, p.account);
    else if (p.kind === "signout") void signOut();
    else if (p.kind === "close") close();
  };

  // The key handler reads the latest render's model.
  const current = useRef({ model, runPrimary, runSetup });
  current.current = { model, runPrimary, runSetup };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || e.defaultPrevented || e.isComposing) return;
      const { model, runPrimary, runSetup } = current.current;
      if ((e.key === "w" || e.key === "W") && (e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey) {
        e.preventDefault();
        close();
        return;
      }
      if (e.key === "Escape") {
        const a = escapeAction(model, running.current);
        if (a === null) return;
        e.preventDefault();
        if (a === "decline") void runSetup("decline");
        else close();
        return;
      }
      if (e.key === "Enter") {
        const focus = document.activeElement;
        if (focus instanceof Element && focus.closest("a, button")) return;
        const p = returnAction(model, running.current);
        if (p === null) return;
        e.preventDefault();
        runPrimary(p);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <main
      class="view setup"
      data-view="setup"
      data-state={model.state}
      data-code={text(view?.code)}
      data-pending={pending ?? ""}
      aria-labelledby={model.shown ? "setup-title" : undefined}
    >
      {model.shown && (
        <>
          <h1 id="setup-title">{model.title}</h1>
          {model.description !== null && <p class="description">{model.description}</p>}
          <div class="setup-body">
            {model.body.map((part, i) => (
              <Part key={`${part.kind}-${i}`} part={part} choose={setChosen} />
            ))}
          </div>
          <Footer model={model} run={runPrimary} decline={() => void runSetup("decline")} />
        </>
      )}
      <div class="visually-hidden" role="status" aria-live="polite" data-announce="title">
        {model.title}
      </div>
    </main>
  );
}
