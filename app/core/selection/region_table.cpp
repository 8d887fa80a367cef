/*
 * Holds the fixed region table that the region resolver matches node names against. Each row pairs
 * an upper-case region code with place names, written in CJK characters or in upper-case Latin
 * letters so that they can meet an upper-cased name, and with short tokens.
 */
#include "core/selection/region_table.h"

namespace movaro {

const QList<RegionEntry>& regionTable() {
  // A function-local static: the list is built once, on the first call, with thread-safe
  // initialisation, and every caller gets that one list. A row's code need not be among its
  // tokens: the GB row also takes UK, the US row takes USA and the AE row takes UAE.
  static const QList<RegionEntry> table = {
      {u"HK"_qs, {u"香港"_qs, u"HONGKONG"_qs, u"HONG KONG"_qs}, {u"HK"_qs}},
      {u"TW"_qs, {u"台湾"_qs, u"台灣"_qs, u"臺灣"_qs, u"TAIWAN"_qs}, {u"TW"_qs}},
      {u"JP"_qs,
       {u"日本"_qs, u"东京"_qs, u"東京"_qs, u"大阪"_qs, u"JAPAN"_qs, u"TOKYO"_qs, u"OSAKA"_qs},
       {u"JP"_qs}},
      {u"SG"_qs, {u"新加坡"_qs, u"狮城"_qs, u"獅城"_qs, u"SINGAPORE"_qs}, {u"SG"_qs}},
      {u"US"_qs,
       {u"美国"_qs, u"美國"_qs, u"洛杉矶"_qs, u"洛杉磯"_qs, u"西雅图"_qs, u"西雅圖"_qs, u"圣何塞"_qs,
        u"聖何塞"_qs, u"UNITED STATES"_qs, u"LOS ANGELES"_qs, u"SEATTLE"_qs, u"SILICON VALLEY"_qs},
       {u"US"_qs, u"USA"_qs}},
      {u"KR"_qs, {u"韩国"_qs, u"韓國"_qs, u"首尔"_qs, u"首爾"_qs, u"KOREA"_qs, u"SEOUL"_qs}, {u"KR"_qs}},
      {u"GB"_qs,
       {u"英国"_qs, u"英國"_qs, u"伦敦"_qs, u"倫敦"_qs, u"UNITED KINGDOM"_qs, u"LONDON"_qs, u"BRITAIN"_qs},
       {u"UK"_qs, u"GB"_qs}},
      {u"DE"_qs,
       {u"德国"_qs, u"德國"_qs, u"法兰克福"_qs, u"法蘭克福"_qs, u"GERMANY"_qs, u"FRANKFURT"_qs},
       {u"DE"_qs}},
      {u"FR"_qs, {u"法国"_qs, u"法國"_qs, u"巴黎"_qs, u"FRANCE"_qs, u"PARIS"_qs}, {u"FR"_qs}},
      {u"NL"_qs, {u"荷兰"_qs, u"荷蘭"_qs, u"阿姆斯特丹"_qs, u"NETHERLANDS"_qs, u"AMSTERDAM"_qs}, {u"NL"_qs}},
      {u"RU"_qs, {u"俄罗斯"_qs, u"俄羅斯"_qs, u"莫斯科"_qs, u"RUSSIA"_qs, u"MOSCOW"_qs}, {u"RU"_qs}},
      {u"CA"_qs, {u"加拿大"_qs, u"多伦多"_qs, u"多倫多"_qs, u"CANADA"_qs, u"TORONTO"_qs}, {u"CA"_qs}},
      {u"AU"_qs, {u"澳大利亚"_qs, u"澳大利亞"_qs, u"悉尼"_qs, u"AUSTRALIA"_qs, u"SYDNEY"_qs}, {u"AU"_qs}},
      {u"MO"_qs, {u"澳门"_qs, u"澳門"_qs, u"MACAO"_qs, u"MACAU"_qs}, {u"MO"_qs}},
      {u"TR"_qs, {u"土耳其"_qs, u"TURKEY"_qs}, {u"TR"_qs}},
      {u"ID"_qs, {u"印尼"_qs, u"印度尼西亚"_qs, u"雅加达"_qs, u"INDONESIA"_qs, u"JAKARTA"_qs}, {u"ID"_qs}},
      {u"IN"_qs, {u"印度"_qs, u"孟买"_qs, u"孟買"_qs, u"INDIA"_qs, u"MUMBAI"_qs}, {u"IN"_qs}},
      {u"BR"_qs, {u"巴西"_qs, u"圣保罗"_qs, u"聖保羅"_qs, u"BRAZIL"_qs}, {u"BR"_qs}},
      {u"AR"_qs, {u"阿根廷"_qs, u"ARGENTINA"_qs}, {u"AR"_qs}},
      {u"MY"_qs, {u"马来西亚"_qs, u"馬來西亞"_qs, u"吉隆坡"_qs, u"MALAYSIA"_qs}, {u"MY"_qs}},
      {u"TH"_qs, {u"泰国"_qs, u"泰國"_qs, u"曼谷"_qs, u"THAILAND"_qs, u"BANGKOK"_qs}, {u"TH"_qs}},
      {u"VN"_qs, {u"越南"_qs, u"VIETNAM"_qs}, {u"VN"_qs}},
      {u"PH"_qs, {u"菲律宾"_qs, u"菲律賓"_qs, u"PHILIPPINES"_qs}, {u"PH"_qs}},
      {u"AE"_qs, {u"迪拜"_qs, u"阿联酋"_qs, u"阿聯酋"_qs, u"DUBAI"_qs}, {u"AE"_qs, u"UAE"_qs}},
  };
  // The reference stays valid for the rest of the program, so callers may keep it.
  return table;
}

}  // namespace movaro
