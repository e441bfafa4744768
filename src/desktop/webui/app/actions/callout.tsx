// An information or warning notice inside a page: an optional title and a text.

import type { ComponentChildren } from "preact";
import { Info, TriangleAlert } from "lucide-preact";

export type CalloutKind = "information" | "warning";

export function Callout(props: { kind: CalloutKind; title?: string; children?: ComponentChildren; class?: string }) {
  const Icon = props.kind === "warning" ? TriangleAlert : Info;
  return (
    <div class={`callout ${props.kind}${props.class ? " " + props.class : ""}`} data-kind={props.kind} role={props.kind === "warning" ? "alert" : "status"}>
      <Icon class="callout-icon" aria-hidden="true" size={16} />
      <div class="callout-body">
        {props.title && <p class="callout-title">{props.title}</p>}
        {props.children !== undefined && <p class="callout-text">{props.children}</p>}
      </div>
    </div>
  );
}
