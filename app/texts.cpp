/*
 * Defines the console's wording as constant arrays: banner and prompts, the menu, then the error
 * messages. The header must be included here, because a namespace-scope const has internal linkage
 * unless an extern declaration comes first.
 */
#include "app/texts.h"

const char TXT_TITLE[] = "Halvorn -SegaSaturn-  Image Extractor v1.01\n";
const char TXT_ATTRIBUTION[] = "Pictures from the game disc, written as BMP files\n\n\n";
const char TXT_ASK_DRIVE[] = "ゲームディスクが入っているドライブ名を入力して下さい。\n";
const char TXT_DRIVE_PROMPT[] = "drive letter >";
const char TXT_NEWLINE[] = "\n";
const char TXT_OUTPUT_HERE[] = "カレントフォルダに画像ファイルを出力します。\n";
const char TXT_ASK_NUMBER[] = "出力する画像の番号を入力して下さい。\n\n";
// Ends without a newline, like the other prompts ending in ">", so the answer is typed on the same
// line.
const char TXT_MENU_QUIT[] = "0 : 終了\n\nnumber >";
const char TXT_ASK_PAL0[] = "パレット0の色を#010101にしますか？ (y/n) >";
const char TXT_DONE[] = "done > %s\n";

// The bracket "(" stands at display column 22 (a full-width character
// takes two columns). "?\?" keeps "??" from reading as a trigraph.
const char *const TXT_MENU_LINES[8] = {
    "1 : イベント          ( 169枚\tEV?\?\?.BMP)\n",
    "2 : 武将の顔          ( 140枚\tFACE_?\?\?.BMP)\n",
    "3 : アイテム          (  25枚\tITEM_?\?.BMP)\n",
    "4 : 背景、タイトル    (  26枚\tTITLE_?.BMP,KUNSHU_?.BMP,...)\n",
    "5 : 戦闘背景          (  64枚\tFLD_0?\?_?.BMP)\n",
    "6 : フィールドアイコン( 445枚\tFIELD_?\?_?\?.BMP)\n",
    "7 : 兵士（戦闘）      (2149枚\tHV1?\?00_?\?_?\?\?.BMP)\n",
    "8 : 武将（戦闘）      (3816枚\tHV2?\?\?_?\?_?\?\?.BMP)\n",
};

const char TXT_ERROR_PREFIX[] = "Error!  ";
// Takes no %s: ERR_BAD_DRIVE is -105, in the range reported without a label. The messages below
// are for codes of -200 and below, so each has one %s for the label.
const char TXT_ERR_BAD_DRIVE[] = "ドライブが無効です。\n";
const char TXT_ERR_NO_FILE[] = "ファイルが見つかりません。> %s\n";
const char TXT_ERR_UNSUPPORTED[] = "このファイルは非対応です。> %s\n";
const char TXT_ERR_BAD_ARG[] = "不正な引数が入力されました。in %s\n";
const char TXT_ERR_NO_MEMORY[] = "メモリが確保できません。in %s\n";
const char TXT_ERR_READ[] = "ファイルの読み込みに失敗しました。in %s\n";
const char TXT_ERR_WRITE[] = "ファイルの書き込みに失敗しました。in %s\n";
const char TXT_ERR_OTHER[] = "in %s\n";
