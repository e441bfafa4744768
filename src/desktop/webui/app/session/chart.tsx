// The day chart of the "Today" section.

import type { Chart } from "./view";
import { chartTexts as ct } from "./strings";

export function DayChart({ chart }: { chart: Chart }) {
  return (
    <figure class="day-chart" role="img" aria-label={chart.label} aria-describedby="day-chart-description">
      <div class="chart-plot">
        {chart.bands.map((b) => (
          <div class={`chart-band ${b.kind}`} data-band={b.kind} style={{ left: `${b.left}%`, width: `${b.width}%` }} />
        ))}
        {chart.bars.map((b) => (
          <div
            class={`chart-bucket${b.noData ? " no-data" : ""}`}
            data-no-data={String(b.noData)}
            title={b.noData ? ct.noData : undefined}
            style={{ left: `${b.left}%`, width: `${b.width}%` }}
          >
            {b.height !== null && <div class="chart-bar" style={{ height: `${b.height}px` }} />}
          </div>
        ))}
        <div class="chart-now" style={{ left: `${chart.now}%` }} />
      </div>
      <div class="chart-now-label" style={{ left: `${chart.nowLabel}%` }} aria-hidden="true">
        {ct.now}
      </div>
      <div class="chart-ticks" aria-hidden="true">
        {chart.ticks.map((t) => (
          <span class="chart-tick" style={{ left: `${t.at}%` }}>
            {t.label}
          </span>
        ))}
      </div>
      <p id="day-chart-description" class="visually-hidden">
        {chart.description}
      </p>
    </figure>
  );
}
