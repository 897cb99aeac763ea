// Line icons of the navigation, drawn on a 24 by 24 grid. Shapes inherit the
// outline style of the surrounding drawing; only the dots of `more` are filled.

export type IconName =
  | 'logs'
  | 'dashboard'
  | 'top20'
  | 'oldFriends'
  | 'messages'
  | 'more'
  | 'remoteControl'
  | 'friendLinks'
  | 'wishWall'
  | 'diagnostic'
  | 'about'
  | 'settings'
  | 'locationReport'

export interface IconShape {
  tag: 'path' | 'circle' | 'rect'
  attrs: Record<string, string | number>
}

const path = (d: string): IconShape => ({ tag: 'path', attrs: { d } })
const circle = (cx: number, cy: number, r: number): IconShape => ({ tag: 'circle', attrs: { cx, cy, r } })
const dot = (cx: number, cy: number): IconShape => ({
  tag: 'circle',
  attrs: { cx, cy, r: 1.6, fill: 'currentColor', stroke: 'none' },
})

const PAGE = 'M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z'
const PAGE_FOLD = 'M14 2v6h6'

const COG =
  'M9.78 4.73L10.09 2.18L13.91 2.18L14.22 4.73L15.57 5.29L17.59 3.71L20.29 6.41L18.71 8.43L19.27 9.78' +
  'L21.82 10.09L21.82 13.91L19.27 14.22L18.71 15.57L20.29 17.59L17.59 20.29L15.57 18.71L14.22 19.27' +
  'L13.91 21.82L10.09 21.82L9.78 19.27L8.43 18.71L6.41 20.29L3.71 17.59L5.29 15.57L4.73 14.22L2.18 13.91' +
  'L2.18 10.09L4.73 9.78L5.29 8.43L3.71 6.41L6.41 3.71L8.43 5.29Z'

export const iconShapes: Readonly<Record<IconName, readonly IconShape[]>> = {
  logs: [path(PAGE), path(PAGE_FOLD), path('M8 13h8'), path('M8 17h8'), path('M8 9h3')],
  dashboard: [
    path('M3 16a9 9 0 0 1 18 0'),
    path('M12 16l4.5-4.5'),
    path('M12 7v2'),
    path('M3 16h2'),
    path('M19 16h2'),
    path('M5 19.5h14'),
    path('M8 22h8'),
  ],
  top20: [
    path('M7 3h10v6a5 5 0 0 1-10 0z'),
    path('M7 5H4v1.5A3.5 3.5 0 0 0 7.5 10'),
    path('M17 5h3v1.5a3.5 3.5 0 0 1-3.5 3.5'),
    path('M12 14v5'),
    path('M8 21h8'),
  ],
  oldFriends: [
    circle(9, 8, 3.5),
    path('M2.5 21v-1a6.5 6.5 0 0 1 13 0v1'),
    path('M14.5 4.6a3.5 3.5 0 0 1 0 6.8'),
    path('M17.5 14a6.5 6.5 0 0 1 4 6v1'),
  ],
  messages: [path('M21 11.5a8.5 8.5 0 0 1-12.4 7.6L3 21l1.9-5.6A8.5 8.5 0 1 1 21 11.5z')],
  more: [5, 12, 19].flatMap((y) => [5, 12, 19].map((x) => dot(x, y))),
  remoteControl: [
    circle(12, 12, 3),
    path('M12 2v3'),
    path('M12 19v3'),
    path('M2 12h3'),
    path('M19 12h3'),
    path('M4.9 4.9l2.1 2.1'),
    path('M17 17l2.1 2.1'),
    path('M4.9 19.1L7 17'),
    path('M17 7l2.1-2.1'),
  ],
  friendLinks: [
    { tag: 'rect', attrs: { x: 3.5, y: 11, width: 12, height: 6.5, rx: 3.25, transform: 'rotate(-45 9.5 14.25)' } },
    { tag: 'rect', attrs: { x: 8.5, y: 6.5, width: 12, height: 6.5, rx: 3.25, transform: 'rotate(-45 14.5 9.75)' } },
  ],
  wishWall: [
    path('M6 2h12v19l-2-1.5-2 1.5-2-1.5-2 1.5-2-1.5-2 1.5z'),
    path('M9 8h6'),
    path('M9 12h6'),
  ],
  diagnostic: [path(PAGE), path(PAGE_FOLD), path('M9 12h4'), path('M9 15h5'), path('M9 18h3')],
  about: [circle(12, 12, 10), path('M12 11v6'), path('M12 7.5h.01')],
  settings: [path(COG), circle(12, 12, 3)],
  locationReport: [path('M12 22s7-6.2 7-12a7 7 0 0 0-14 0c0 5.8 7 12 7 12z'), circle(12, 10, 2.5)],
}

export function iconShapesFor(name: string): readonly IconShape[] {
  return Object.prototype.hasOwnProperty.call(iconShapes, name) ? iconShapes[name as IconName] : []
}
