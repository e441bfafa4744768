// The session pages: the session view (window and flyout) and the lock banner (surface "grace").

import { Hourglass } from "lucide-preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { runAction } from "../actions/actions";
import { ActionControl } from "../actions/control";
import { Callout } from "../actions/callout";
import { close, on, openExternal, request } from "../bridge";
import { installURL } from "../config";
import { defaultStatus, events, subscribeFlag, subscribeSession, type SessionStatus } from "../feeds";
import type { RequestTimeMessage } from "./ask";
import { AskForm } from "./ask_form";
import { DayChart } from "./chart";
import { instantMs } from "./format";
import { StateIcon } from "./icons";
import {
  announcement,
  announcementText,
  countdownText,
  dayChart,
  graceShown,
  graceTexts,
  nextRefresh,
  notice,
  secondsLeft,
  showAsk,
  statusRow,
  title,
  todayTexts,
  websiteSection,
} from "./view";
import { sessionTexts as st, websiteSetupTexts as wt } from "./strings";

export const requestRoute = "/api/session/request";

/** Hands a request-time message to the application; any answer but a success is a failure. */
export async function sendRequest(m: RequestTimeMessage): Promise<boolean> {
  return (await request(requestRoute, m)).ok;
}

const closeKey = (e: KeyboardEvent) => (e.key === "w" || e.key === "W") && (e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey;

export function SessionPage({ surface }: { surface: string }) {
  const [status, setStatus] = useState<SessionStatus>(defaultStatus);
  const [signOut, setSignOut] = useState(false);
  const [startOver, setStartOver] = useState(false);
  const [counter, setCounter] = useState(0);
  // Subscribed before the first paint rather than after it: the first status comes a frame sooner.
  useLayoutEffect(() => {
    const offs = [subscribeSession(setStatus), subscribeFlag("signOut", setSignOut), subscribeFlag("startOver", setStartOver)];
    if (surface === "flyout") {
      try {
        offs.push(on(events.flyoutShown, () => setCounter((c) => c + 1)));
      } catch {
        // outside the application the flyout is never shown again
      }
    }
    return () => offs.forEach((off) => off());
  }, []);
  const grace = surface === "grace";
  const attrs = {
    class: `view session ${grace ? "grace" : "session-view"}`,
    "data-view": "session",
    "data-state": status.state,
    "data-sign-out": String(signOut),
    "data-start-over": String(startOver),
    "data-counter": String(counter),
  };
  if (grace) return <GraceBanner status={status} startOver={startOver} attrs={attrs} />;
  return <SessionView status={status} signOut={signOut} startOver={startOver} counter={counter} attrs={attrs} />;
}

// Renders again at the times nextRefresh names, and when the page is shown or focused.
function useRefresh(status: SessionStatus): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const bump = () => setTick((t) => t + 1);
    const onVisible = () => {
      if (document.visibilityState === "visible") bump();
    };
    window.addEventListener("focus", bump);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", bump);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);
  useEffect(() => {
    const delay = nextRefresh(status, Date.now());
    if (delay === null) return;
    const timer = setTimeout(() => setTick((t) => t + 1), delay);
    return () => clearTimeout(timer);
  }, [status, tick]);
  return tick;
}

function SessionView(props: { status: SessionStatus; signOut: boolean; startOver: boolean; counter: number; attrs: Record<string, string> }) {
  const { status, signOut, startOver, counter } = props;
  useRefresh(status);
  const now = Date.now();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.metaKey && !e.ctrlKey && !e.altKey) {
        const target = e.target as HTMLElement | null;
        if (target?.dataset?.reasonField === "true" && (target as HTMLTextAreaElement).value !== "") return;
        e.preventDefault();
        close();
      } else if (closeKey(e)) {
        e.preventDefault();
        close();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const row = statusRow(status, now);
  const head = title(status, now);
  const n = notice(status, now);
  const today = todayTexts(status);
  const filterControl = window.tavminWebsiteFilter === true && !startOver;
  const websites = websiteSection(status, filterControl);

  return (
    <main {...props.attrs}>
      <div class="status-row">
        <StateIcon name={row.icon} />
        <span class="status-label">{row.label}</span>
        {row.secondary !== null && <span class="status-secondary">{row.secondary}</span>}
      </div>
      <h1 class="title">{head.title}</h1>
      {head.under !== null && <p class="title-under">{head.under}</p>}
      {n && (
        <Callout kind={n.kind} title={n.title} class={`page-notice ${n.id}`}>
          {n.text}
          {n.download && (
            <>
              {" "}
              <button type="button" class="download" onClick={() => void openExternal(installURL)}>
                {st.downloadTavmin}
              </button>
            </>
          )}
        </Callout>
      )}
      {signOut && (
        <div class="sign-out-notice">
          <Callout kind="information">{st.signOutNotice}</Callout>
          <ActionControl action="signout" resetKey={counter} />
        </div>
      )}
      <section class="today">
        <h2>{st.today}</h2>
        <p class="used">{today.used}</p>
        <DayChart chart={dayChart(status, now)} />
        {today.allDevices !== null && <p class="all-devices">{today.allDevices}</p>}
      </section>
      {showAsk(status, now) && (
        <section class="ask">
          <h2>{st.askHeading}</h2>
          <AskForm status={status} mode="full" counter={counter} send={sendRequest} />
        </section>
      )}
      {websites.show && (
        <section class="websites">
          {websites.domains.length > 0 && (
            <p class="blocked-websites">
              <span class="row-label">{st.blockedWebsites}</span> <span class="domains">{websites.domains.join(st.domainJoin)}</span>
            </p>
          )}
          {websites.mode === "steps" && <WebsiteSetup counter={counter} />}
          {websites.mode === "warning" && <Callout kind="warning">{websites.warning}</Callout>}
          {websites.mode !== "steps" && websites.control && <ActionControl action="activatefilter" resetKey={counter} />}
        </section>
      )}
    </main>
  );
}

function WebsiteSetup({ counter }: { counter: number }) {
  const [pending, setPending] = useState(false);
  const [failed, setFailed] = useState(false);
  const showing = useRef(counter);
  useEffect(() => {
    showing.current = counter;
    setFailed(false);
  }, [counter]);
  const open = async () => {
    const at = showing.current;
    setFailed(false);
    setPending(true);
    const r = await runAction("opensettings");
    setPending(false);
    if (showing.current === at) setFailed(r.kind === "failure");
  };
  return (
    <div class="website-setup">
      <h3>{wt.heading}</h3>
      <ol>
        <li>{wt.step1}</li>
        <li>
          <button type="button" class="inline open-settings" disabled={pending} onClick={open}>
            {wt.step2Button}
          </button>
          {wt.step2Rest}
        </li>
        <li>{wt.step3}</li>
      </ol>
      {failed && <Callout kind="warning">{wt.settingsFailed}</Callout>}
      <ActionControl action="activatefilter" resetKey={counter} />
    </div>
  );
}

function GraceBanner(props: { status: SessionStatus; startOver: boolean; attrs: Record<string, string> }) {
  const { status, startOver } = props;
  const [now, setNow] = useState(Date.now);
  const shown = graceShown(status, now);
  const at = instantMs((status.deadline as Record<string, unknown> | null)?.at);
  const prev = useRef<number | null>(null);
  const done = useRef(new Set<number>());
  const [spoken, setSpoken] = useState("");

  useEffect(() => {
    if (!shown) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    setNow(Date.now());
    return () => clearInterval(timer);
  }, [shown]);
  useEffect(() => {
    prev.current = null;
    done.current = new Set();
    setSpoken("");
  }, [at]);
  const seconds = secondsLeft(at, now);
  useEffect(() => {
    if (!shown) return;
    const t = announcement(prev.current, seconds, done.current);
    prev.current = seconds;
    if (t !== null) setSpoken(announcementText(t));
  }, [seconds, shown]);

  useEffect(() => {
    // the lock banner stays until the lock: neither Escape nor the close keys close it
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" || closeKey(e)) e.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  if (!shown) return <main {...props.attrs} data-shown="false" />;
  const texts = graceTexts(status, startOver);
  return (
    <main {...props.attrs} data-shown="true">
      <div class="grace-head">
        <span class="app-icon" aria-hidden="true">
          <Hourglass size={20} />
        </span>
        <div>
          <h1 class="grace-title">{texts.title}</h1>
          <p class="grace-text">{texts.text}</p>
        </div>
        <span class="countdown" data-seconds={seconds}>
          {countdownText(seconds)}
        </span>
      </div>
      <p class="visually-hidden announcement" aria-live="assertive">
        {spoken}
      </p>
      {!startOver && <AskForm status={status} mode="quick" counter={0} send={sendRequest} />}
    </main>
  );
}
