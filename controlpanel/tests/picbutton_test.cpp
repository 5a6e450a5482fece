// Picture buttons: styles, radio groups, hover, partner linking, packed
// state pictures and the graphic-class rule; parking of pictures out of
// sight.
#include <gtest/gtest.h>

#include <QFrame>

#include "controlpanel/actrlmix_tavrin.h"
#include "support/UiSupport.h"
#include "base/build_paths.h"

namespace {

using namespace uitest;

// One colour for each state, so a single pixel tells which picture is on show.
const QColor kUp(100, 100, 100), kDown(250, 250, 250), kOver(0, 0, 200), kDisabled(40, 0, 0);

class PicButtonTest : public ::testing::Test {
protected:
    // Builds a loaded button with all four state pictures. They have to be set before Loaded,
    // which packs them into Picture. Buttons are 32 wide, so tests place neighbours 40 apart to
    // keep them from overlapping.
    TPicButton* make(QWidget* parent, int x, TPicButtonStyle style, int group = 0, const char* name = "Btn") {
        auto* b = new TPicButton(parent);
        b->setObjectName(name);
        b->SetBounds(x, 0, 32, 32);
        b->SetStyle(style);
        b->SetGroupIndex(group);
        b->PicUp().SetGraphic(solid(32, 32, kUp));
        b->PicDown().SetGraphic(solid(32, 32, kDown));
        b->PicOver().SetGraphic(solid(32, 32, kOver));
        b->PicDisabled().SetGraphic(solid(32, 32, kDisabled));
        b->show();
        b->Loaded();
        // Clicks are logged in order as plain pointers. clicksOf only compares them, so an entry
        // may outlive its button.
        b->OnClick = [this](QObject* s) { clicks.push_back(static_cast<TPicButton*>(s)); };
        return b;
    }
    // The centre pixel of the 32 by 32 button, painted afresh at each call.
    static QColor shown(TPicButton* b) { return b->grab().toImage().pixelColor(16, 16); }
    size_t clicksOf(TPicButton* b) const { return static_cast<size_t>(std::count(clicks.begin(), clicks.end(), b)); }

    Form f;
    std::vector<TPicButton*> clicks;
};

TEST_F(PicButtonTest, StatePicturesArePackedBesideTheVisibleArea) {
    TPicButton* b = make(f.form.get(), 0, TPicButtonStyle::pbsTaster);
    EXPECT_EQ(b->Picture().GraphicClass(), &TBitmap::Class);
    // 160 columns: the visible 32, then four state pictures of 32 each.
    EXPECT_EQ(b->Picture().Width(), 32 + 4 * 32);
    EXPECT_EQ(b->StateImg(TPicButton::stUp), QRect(32, 0, 32, 32));
    // The fourth slot: 32 + 3 * 32 = 128. Up takes the first one, right after the visible area.
    EXPECT_EQ(b->StateImg(TPicButton::stDisabled), QRect(128, 0, 32, 32));
    // Once packed, the pixels live in Picture alone and the single pictures are given up.
    EXPECT_TRUE(b->PicUp().Empty() && b->PicDown().Empty());
    EXPECT_EQ(shown(b), kUp);
    // A later Over picture is packed in; the others keep their pixels.
    b->PicOver().SetGraphic(solid(32, 32, QColor(1, 2, 3)));
    b->SetDown(true);
    EXPECT_EQ(shown(b), kDown);
    b->SetDown(false);
    b->setEnabled(false);
    EXPECT_EQ(shown(b), kDisabled);
    b->setEnabled(true);
    EXPECT_EQ(shown(b), kUp);
}

TEST_F(PicButtonTest, StylesPressReleaseAndToggle) {
    TPicButton* taster = make(f.form.get(), 0, TPicButtonStyle::pbsTaster);
    TPicButton* raster = make(f.form.get(), 40, TPicButtonStyle::pbsRaster);
    // Press and release are sent apart here, so that the state in between can be checked: this
    // style is down only while the mouse button is held.
    press(taster, {5, 5});
    EXPECT_TRUE(taster->Down());
    EXPECT_EQ(shown(taster), kDown);
    EXPECT_EQ(clicksOf(taster), 0u) << "a taster clicks on release only";
    release(taster, {5, 5});
    EXPECT_FALSE(taster->Down());
    EXPECT_EQ(clicksOf(taster), 1u);
    // This style flips with each full click: down after the first, up after the second, and both
    // count as clicks.
    click(raster);
    EXPECT_TRUE(raster->Down());
    click(raster);
    EXPECT_FALSE(raster->Down());
    EXPECT_EQ(clicksOf(raster), 2u);
    // Right button and display-only buttons do nothing.
    mouse(raster, QEvent::MouseButtonPress, {5, 5}, Qt::RightButton);
    // The button is up with two clicks logged at this point, so the two checks below cover the
    // right press above as well as the click on a display-only button.
    raster->DisplayOnly = true;
    click(raster);
    EXPECT_FALSE(raster->Down());
    EXPECT_EQ(clicksOf(raster), 2u);
}

TEST_F(PicButtonTest, RadioButtonsReleaseEachOtherWithoutAClick) {
    TPicButton* a = make(f.form.get(), 0, TPicButtonStyle::pbsRadio);
    TPicButton* b = make(f.form.get(), 40, TPicButtonStyle::pbsRadio);
    // Both buttons have group index 0 and the same parent, and that alone makes them release each
    // other.
    click(a);
    ASSERT_TRUE(a->Down());
    click(b);
    EXPECT_TRUE(b->Down());
    EXPECT_FALSE(a->Down());
    EXPECT_EQ(shown(a), kUp);
    EXPECT_EQ(clicksOf(a), 1u) << "released without its Click";
    EXPECT_EQ(clicksOf(b), 1u);
    click(b);
    EXPECT_TRUE(b->Down()) << "a radio button stays down";
    // Only with AllowAllUp may a click on the pressed button raise it and leave the group with
    // none down.
    b->AllowAllUp = true;
    click(b);
    EXPECT_FALSE(b->Down());

    // With a group index the group spans the form, across panels.
    auto* p1 = new QFrame(f.form.get());
    auto* p2 = new QFrame(f.form.get());
    p1->setGeometry(0, 50, 100, 40);
    p2->setGeometry(0, 100, 100, 40);
    p1->show();
    p2->show();
    TPicButton* g1 = make(p1, 0, TPicButtonStyle::pbsRadio, 5);
    TPicButton* g2 = make(p2, 0, TPicButtonStyle::pbsRadio, 5);
    // Shares the panel with g2 but not the group, so it shows that the index decides and not the
    // parent.
    TPicButton* other = make(p2, 40, TPicButtonStyle::pbsRadio, 6);
    click(g1);
    click(other);
    EXPECT_TRUE(g1->Down()) << "another group";
    // g1 sits in the other panel and still goes up, while the button of group 6 stays down.
    click(g2);
    EXPECT_FALSE(g1->Down());
    EXPECT_TRUE(other->Down());
    // Becoming a radio button of the group releases the pressed one.
    TPicButton* late = make(p1, 40, TPicButtonStyle::pbsRaster, 5);
    // It is already down when its style changes, so two buttons of group 5 would be down at once;
    // the newcomer wins and g2, in the other panel, gives way.
    late->SetDown(true);
    late->SetStyle(TPicButtonStyle::pbsRadio);
    EXPECT_FALSE(g2->Down());
}

TEST_F(PicButtonTest, HoverShowsOverUntilAnotherButtonIsHovered) {
    TPicButton* a = make(f.form.get(), 0, TPicButtonStyle::pbsTaster);
    TPicButton* b = make(f.form.get(), 40, TPicButtonStyle::pbsTaster);
    int ends = 0;
    a->OnMouseMoveEnd = [&](QObject*) { ++ends; };
    move(a, {3, 3});
    EXPECT_TRUE(a->Hovered());
    EXPECT_EQ(shown(a), kOver);
    // Moving over b is the only step here, and it must end the hover of a: a repaints with its Up
    // picture and reports the end exactly once.
    move(b, {3, 3});
    EXPECT_FALSE(a->Hovered());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(shown(a), kUp);
    EXPECT_EQ(shown(b), kOver);
}

TEST_F(PicButtonTest, LinkedPartnerFollows) {
    TPicButton* a = make(f.form.get(), 0, TPicButtonStyle::pbsRaster);
    TPicButton* partner = make(f.form.get(), 40, TPicButtonStyle::pbsRaster);
    TPicButton* link = make(f.form.get(), 80, TPicButtonStyle::pbsRaster);
    a->Partner = partner;
    a->LinkButton = link;
    click(a);
    EXPECT_FALSE(partner->Down()) << "link up";
    // The partner follows only while the link button is down. At this point a is down and partner
    // is up, so the next two clicks take a up and down again. A partner that merely flipped along
    // would end up; it has to take over the state of a.
    link->SetDown(true);
    click(a);
    click(a);
    EXPECT_TRUE(a->Down());
    EXPECT_TRUE(partner->Down());
    // Partner still names the deleted button, so a must notice that it has gone before it passes
    // its state on.
    delete partner;
    click(a);  // a partner that went is not touched
    EXPECT_FALSE(a->Down());
}

TEST_F(PicButtonTest, PicturesMustShareOneGraphicClass) {
    TPicButton* b = make(f.form.get(), 0, TPicButtonStyle::pbsTaster, 0, "BtnMute");
    // A free picture takes a PNG without complaint; the class rule is applied when it is assigned
    // to a button's picture.
    TPicture png;
    png.LoadFromFile(base::build_file("CP_SKIN_DIR", "button_over.png"));
    try {
        b->PicOver().Assign(png);
        ADD_FAILURE() << "PNG accepted beside bitmaps";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), L"TPicButton.CheckGraphicClassAllowed: TPngImage. Different Graphic Types not allowed.");
    }
    // The refused picture must leave no trace: PicOver stays empty, as it was after packing, and
    // the button still paints Up.
    EXPECT_TRUE(b->PicOver().Empty());
    EXPECT_EQ(shown(b), kUp);

    // At load, with the control's name.
    auto* c = new TPicButton(f.form.get());
    // The load error quotes this name, which tells a maintainer which control on a form is wrong.
    // The error on assignment above does not name its control.
    c->setObjectName("BtnSolo");
    c->Picture().Assign(png);
    // Before Loaded the mix of PNG and bitmap is accepted, since pictures may arrive in any order;
    // it is checked once they are all there.
    c->PicUp().SetGraphic(solid(32, 32, kUp));
    try {
        c->Loaded();
        ADD_FAILURE() << "mixed classes loaded";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), L"TPicButton.UpdateStateImages: BtnSolo. Different Graphic Types not allowed.");
    }

    // PNG buttons show their state pictures by assignment.
    auto* d = new TPicButton(f.form.get());
    d->SetBounds(100, 0, 32, 32);
    d->SetStyle(TPicButtonStyle::pbsRaster);
    d->PicUp().LoadFromFile(base::build_file("CP_SKIN_DIR", "button_up.png"));
    d->PicDown().LoadFromFile(base::build_file("CP_SKIN_DIR", "button_down.png"));
    d->show();
    d->Loaded();
    EXPECT_EQ(d->Picture().GraphicClass(), &TPngImage::Class);
    const QImage up = d->grab().toImage();
    click(d);
    EXPECT_NE(d->grab().toImage(), up);
    // Unlike the bitmaps, PNG pictures are not packed, so PicDown keeps its graphic after load and
    // Picture holds the same image.
    EXPECT_EQ(d->Picture().Graphic()->Image(), d->PicDown().Graphic()->Image());
}

TEST_F(PicButtonTest, PictureIsParkedOutOfSight) {
    auto* panel = new QFrame(f.form.get());
    panel->setGeometry(10, 10, 100, 100);
    panel->show();
    auto* img = new TImageExt(panel);
    img->SetBounds(10, 10, 64, 64);
    img->Picture().LoadFromFile(base::build_file("CP_SKIN_DIR", "knob_face.jpg"));
    // Taken before any move, to prove at the end that parking and restoring changes no pixel. A
    // JPEG that was encoded again on the way could differ.
    const QImage pixels = img->Picture().Graphic()->Image();
    img->show();
    img->Loaded();
    EXPECT_TRUE(img->InSight());
    // The panel is 100 by 100 and the image 64 by 64, so the cases sit on the edges. At -64 the
    // image covers -64 to -1 and misses the panel; at -63 its last row is row 0 and it counts as
    // in sight.
    const struct {
        QRect bounds;
        bool inSight;
    } moves[] = {
        {{100, 10, 64, 64}, false},  // past the panel's right edge
        {{99, 99, 64, 64}, true},    // one pixel inside the corner
        {{-64, 10, 64, 64}, false},  // just left of it
        {{10, -63, 64, 64}, true},
        {{10, 120, 64, 64}, false},
    };
    for (const auto& m : moves) {
        img->SetBounds(m.bounds.x(), m.bounds.y(), m.bounds.width(), m.bounds.height());
        EXPECT_EQ(img->InSight(), m.inSight) << m.bounds.x() << "," << m.bounds.y();
        // SetBounds alone updates all of this. An image is parked exactly when it is out of sight,
        // and its Picture is empty for that time.
        EXPECT_EQ(img->Parked(), !m.inSight);
        EXPECT_EQ(img->Picture().Empty(), !m.inSight);
    }
    // The panel itself inside the form: a control inside a panel that lies
    // beyond the form is out of sight too.
    img->SetBounds(10, 10, 64, 64);
    panel->move(400, 10);
    // Moving the panel leaves the image's own bounds as they were, so the check is called by hand.
    img->CheckInSight();
    EXPECT_FALSE(img->InSight());
    panel->move(10, 10);
    img->CheckInSight();
    // Stops the test if the picture has not come back, because the next lines read its Graphic.
    ASSERT_TRUE(img->InSight());
    EXPECT_EQ(img->Picture().GraphicClass(), &TJPEGImage::Class);
    EXPECT_EQ(img->Picture().Graphic()->Image(), pixels);
    // A button parks only with EcoGdi.
    TPicButton* b = make(panel, 0, TPicButtonStyle::pbsTaster);
    b->EcoGdi = false;
    b->SetBounds(200, 0, 32, 32);
    EXPECT_FALSE(b->InSight());
    EXPECT_FALSE(b->Parked());
    b->EcoGdi = true;
    // Brought into sight once first, so that parking is tested on a fresh move out with EcoGdi on.
    b->SetBounds(0, 0, 32, 32);
    b->SetBounds(200, 0, 32, 32);
    EXPECT_TRUE(b->Parked());
    b->SetBounds(0, 0, 32, 32);
    EXPECT_EQ(shown(b), kUp);
    // Without a form it is out of sight.
    TImageExt alone;
    EXPECT_FALSE(alone.ComputeInSight());
}

TEST_F(PicButtonTest, WheelEventsReachTheImage) {
    auto* img = new TImageExt(f.form.get());
    img->SetBounds(0, 0, 20, 20);
    int down = 0, up = 0, any = 0;
    // Sees each wheel event first and claims those above 500. Of the three, -120 goes on to the
    // down handler and 120 to the up handler, while 960 stops here.
    img->OnMouseWheel = [&](QObject*, int, int delta, QPoint, bool& handled) {
        ++any;
        handled = delta > 500;
    };
    img->OnMouseWheelDown = [&](QObject*, int, QPoint, bool&) { ++down; };
    img->OnMouseWheelUp = [&](QObject*, int, QPoint, bool&) { ++up; };
    for (int delta : {-120, 120, 960}) {
        QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        // sendEvent delivers before it returns, so the event may live on the stack and the counts
        // are final after the loop.
        QApplication::sendEvent(img, &e);
    }
    EXPECT_EQ(any, 3);
    EXPECT_EQ(down, 1);
    EXPECT_EQ(up, 1) << "handled by OnMouseWheel";
}

}  // namespace
