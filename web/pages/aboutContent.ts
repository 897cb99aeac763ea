// What the about page shows besides its texts: the version label, the feature cards of
// the two editions, the three outside links and the packaged donation pictures.
import { getSetting } from '../platform/settings'

export const ABOUT_VERSION_LABEL = 'V2.03'

export interface AboutFeature {
  /** A text mark; empty where the card draws its icon instead. */
  glyph: string
  /** A drawn icon, for marks no packaged or common font carries. */
  icon?: 'platforms'
  titleKey: string
  title: string
  descriptionKey: string
  description: string
}

function feature(glyph: string, titleKey: string, title: string, description: string): AboutFeature {
  return { glyph, titleKey, title, descriptionKey: titleKey + 'Desc', description }
}

export const ABOUT_V1_FEATURES: readonly AboutFeature[] = Object.freeze([
  feature('◉', 'about.featureLive', '实时通联仪表盘', '显示当前发言呼号、QTH、网格、相对方位、距离与最近通联。'),
  feature('⌁', 'about.featureRelay', 'YVO 中继控制', '读取当前中继、浏览与收藏服务器，并支持快捷切换中继。'),
  feature('▤', 'about.featureLogs', '日志与好友', '同步、导入、查询和导出通联记录，识别今日通联与历史好友。'),
  feature('●', 'about.featureVoice', '三档播报模式', '支持新呼号提醒、通联播报和关闭所有播报，并记忆用户选择。'),
  { ...feature('', 'about.featurePlatforms', '多平台运行', '提供网页版、Windows 便携版、Android 与 iOS 项目形态。'), icon: 'platforms' },
  feature('◆', 'about.featureLocal', '本地数据优先', '通联日志与设置保存在用户设备，公网网页主要承担静态页面托管。'),
])

export const ABOUT_V2_FEATURES: readonly AboutFeature[] = Object.freeze([
  feature('▰', 'about.v2FirstScreen', '第一屏重新设计', '当前呼叫、上个通联、收藏中继和最近二十个通联集中呈现。'),
  feature('↗', 'about.v2QuickActions', '高频入口前置', '日志、好友、排行榜、消息、设置和 YVO 控制可从首页直接进入。'),
  feature('≡', 'about.v2TopBar', '统一单行顶部栏', '软件状态、通联统计、播报模式、主题、语言和设置集中在一行。'),
  feature('★', 'about.v2FavoriteRelays', '收藏中继优先', '服务器列表收藏项置顶，首页可直接滚动查看并切换中继。'),
  feature('438', 'about.v2YvoDetails', 'YVO 详情增强', '展示服务器编号，并从 YVO 通联详情读取真实频率与模式。'),
  feature('◐', 'about.v2Themes', '全局主题系统', 'Dashboard 与其他页面共享明暗主题和统一的界面视觉语言。'),
])

export const DONATION_IMAGES = Object.freeze({
  wechat: '/coffee/wechat.png',
  alipay: '/coffee/alipay.png',
})

export interface AboutLinks {
  v2Web: string
  source: string
  /** The chip text of the source link: the service's name, else the source page's host name. */
  sourceLabel: string
  issues: string
}

function hostName(url: string): string {
  try {
    return new URL(url).hostname
  } catch {
    return ''
  }
}

export function aboutLinks(): AboutLinks {
  const source = getSetting('sourcePageUrl').trim()
  return {
    v2Web: getSetting('v2WebUrl').trim(),
    source,
    sourceLabel: getSetting('sourceHostName').trim() || hostName(source),
    issues: getSetting('issuePageUrl').trim(),
  }
}
