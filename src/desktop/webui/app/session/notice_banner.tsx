// The notice banner ("/notice"): the notice the shell put on the page, its action buttons and a
// close button.

import { X } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { Callout } from "../actions/callout";
import { close, request } from "../bridge";
import { noticeTexts as nt } from "./strings";
import { noticeContent } from "./view";

export const noticeActionRoute = "/api/notice/action";

export function NoticeBanner() {
  const n = noticeContent(window.tavminNotice);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const closeKey = (e.key === "w" || e.key === "W") && (e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey;
      if ((e.key === "Escape" && !e.metaKey && !e.ctrlKey && !e.altKey) || closeKey) {
        e.preventDefault();
        close();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const act = async (id: string) => {
    setBusy(true);
    const r = await request(noticeActionRoute, { id });
    setBusy(false);
    setFailed(!r.ok);
  };

  return (
    <main class="view notice" data-view="notice" data-notice={n.id}>
      <div class="notice-text">
        <h1 class="notice-title">{n.title}</h1>
        <p class="notice-body">{n.body}</p>
        {failed && <Callout kind="warning">{nt.actionFailed}</Callout>}
      </div>
      <div class="notice-buttons">
        {n.buttons.map((b) => (
          <button type="button" class={b.primary ? "primary" : "secondary"} data-action={b.id} disabled={busy} onClick={() => void act(b.id)}>
            {b.label}
          </button>
        ))}
      </div>
      <button type="button" class="close" aria-label={nt.close} title={nt.close} onClick={close}>
        <X size={16} aria-hidden="true" />
      </button>
    </main>
  );
}
